/*
 * Finds out what each printer name in the settings leads to and words the warnings for names that
 * print nothing. checkPrinterNames collects the names first, then has reachOf classify them by
 * asking the direct printers, the spooler and the stations' screens, in that order. The spooler's
 * last answer for a name is kept for the whole process and stands in when a query fails.
 * printerNameLines and allKnown work on the finished list and ask nothing further.
 */
#include "tickets/PrinterNames.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/Text.h"
#include "tickets/Printers.h"

namespace tms {

namespace {

// What the spooler said last of each name (by name without regard to case), for when
// it cannot tell now: its queues do not come and go with its outages. The spooler is
// the machine's, one for the process.
class SpoolerMemory {
  public:
    void keep(const std::string& name, bool exists) {
        std::lock_guard lock(mutex_);
        exists_[lowerAscii(name)] = exists;
    }
    // Three outcomes: true or false as the spooler last said, and an empty optional for a name it
    // never answered for. Callers must keep empty apart from false, which would read as a missing
    // queue.
    std::optional<bool> exists(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = exists_.find(lowerAscii(name));
        return it == exists_.end() ? std::nullopt : std::optional<bool>(it->second);
    }

  private:
    // Mutable so that the const lookup can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, bool> exists_;
};

// Being a function's static, it is built on first use, and the language makes that safe when
// several threads arrive together.
SpoolerMemory& spoolerMemory() {
    static SpoolerMemory memory;
    return memory;
}

}  // namespace

Reach reachOf(const QueueLookup& lookup, const std::string& queue) {
    std::string name = trim(queue);
    if (name.empty()) return Reach::Unknown;
    // Asked before the spooler, so a printer reached directly is recognised even when there is no
    // spooler or it is down.
    if (lookup.direct && lookup.direct(name)) return Reach::Printer;
    if (!lookup.spooler) return Reach::Unknown;
    std::optional<bool> exists;
    // The memory's lock is not held during the query, so a slow spooler does not block other
    // threads that only need a remembered answer.
    try {
        exists = lookup.spooler->queueState(name).exists;
        spoolerMemory().keep(name, *exists);
    } catch (const std::exception&) {
        exists = spoolerMemory().exists(name);
    }
    // With no answer now or earlier the screens are not consulted: a station may also show a queue
    // that prints, so ScreensOnly would be a guess.
    if (!exists) return Reach::Unknown;
    if (*exists) return Reach::Printer;
    // Reached only when the spooler does not have the name, so a queue that both prints and is
    // shown counts as Printer.
    return lookup.screens && lookup.screens->shows(name) ? Reach::ScreensOnly : Reach::Missing;
}

std::string reachText(Reach r) {
    switch (r) {
        case Reach::Missing:
            return "fila inexistente";
        case Reach::ScreensOnly:
            return "somente tela";
        case Reach::Printer:
        case Reach::Unknown:
            break;
    }
    return "";
}

std::vector<NamedPrinter> checkPrinterNames(TConfigFile& config, const QueueLookup& lookup) {
    std::vector<NamedPrinter> out;
    {
        // The pin lives only in this block. The names are copied out under it, and it is gone
        // before the spooler is asked below.
        ProfileFile::Pin pin(config.file());
        auto& r = config.Restaurante();
        auto add = [&](std::string key, int number, bool backup, const std::string& queue) {
            if (!trimView(queue).empty())
                out.push_back({std::move(key), number, backup, trim(queue)});
        };
        for (int n = 1; n <= kPrinterCount; ++n)
            add("Impressora" + std::to_string(n), n, false, printerQueue(r, n));
        add("ImpressoraPrevia", 0, false, r.impressoraPrevia());
        for (int n = 1; n <= kPrinterCount; ++n)
            add("ReservaImpressora" + std::to_string(n), n, true, r.ReservaImpressora(n));
    }
    for (size_t i = 0; i < out.size(); ++i) {
        NamedPrinter& p = out[i];
        // The same name twice is asked once.
        auto asked = out.begin() + static_cast<long>(i);
        // Searches only the entries before this one, whose reach is already settled. The bill
        // printer matches no numbered one, because it is asked without the screens: with
        // Impressora1 and ReservaImpressora2 both "COZINHA" the name is asked once, and an
        // ImpressoraPrevia of "cozinha" is asked separately.
        auto same = std::find_if(out.begin(), asked, [&](const NamedPrinter& o) {
            return equalsNoCase(o.queue, p.queue) && (o.number == 0) == (p.number == 0);
        });
        if (same != asked) {
            p.reach = same->reach;
            continue;
        }
        QueueLookup where = lookup;
        // Without screens, a bill queue that only a station shows comes out as Missing instead of
        // ScreensOnly. The change is made on a copy, so the other names still see the screens.
        if (p.number == 0 && !p.backup) where.screens = nullptr;
        p.reach = reachOf(where, p.queue);
    }
    return out;
}

namespace {

std::string title(const NamedPrinter& p) {
    // Tested first because a backup carries the number of the printer it stands in for: number 2
    // gives "reserva da impressora 2".
    if (p.backup) return "reserva da impressora " + std::to_string(p.number);
    return p.number == 0 ? "impressora da conta" : "impressora " + std::to_string(p.number);
}

// Joins the names of all stations that list the queue, each in quotes, such as "Bar", "Grill"; the
// result is empty when none does. Only the station's side is trimmed here, so the queue must come
// trimmed.
std::string stationOf(const std::vector<Station>& stations, const std::string& queue) {
    std::string names;
    for (const auto& s : stations)
        if (std::any_of(s.sources.begin(), s.sources.end(),
                        [&](const std::string& q) { return equalsNoCase(trim(q), queue); }))
            names += (names.empty() ? "\"" : ", \"") + s.name + "\"";
    return names;
}

}  // namespace

std::vector<std::string> printerNameLines(const std::vector<NamedPrinter>& names,
                                          const std::vector<Station>& stations) {
    std::vector<std::string> out;
    // Printer and Unknown give no line, so a spooler that never answered raises no false alarm. A
    // backup that only screens show gives none either.
    for (const auto& p : names) {
        std::string setting = "[RESTAURANTE] " + p.key + "=\"" + p.queue + "\"";
        if (p.reach == Reach::Missing) {
            std::string what = p.backup        ? "não recebe os pedidos quando ela para"
                               : p.number == 0 ? "as contas não são impressas"
                                               : "os pedidos dela não são impressos";
            out.push_back(setting + ": fila inexistente (" + title(p) +
                          ": não é fila do CUPS nem de uma estação de [TELAS]); " + what +
                          ". Confira o nome da fila no CUPS.");
        } else if (p.reach == Reach::ScreensOnly && !p.backup) {
            out.push_back(setting + " não é fila do CUPS: os pedidos da " + title(p) +
                          " só aparecem nas telas da estação " + stationOf(stations, p.queue) +
                          " ([TELAS]), nada é impresso. Se era para imprimir, confira o nome da "
                          "fila no CUPS.");
        }
    }
    return out;
}

bool allKnown(const std::vector<NamedPrinter>& names) {
    // An empty list counts as known, since no name in it is undecided.
    return std::none_of(names.begin(), names.end(),
                        [](const NamedPrinter& p) { return p.reach == Reach::Unknown; });
}

}  // namespace tms
