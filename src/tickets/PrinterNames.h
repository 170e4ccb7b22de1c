#pragma once
// Whether a printer name of the settings reaches anything: the one check of a name,
// asked by the window, the status page, the metrics and the log. A name reaches a
// printer (a queue of the spooler), only the screens of a station, or nothing ("fila
// inexistente"); a name that a station shows and the spooler does not have prints
// nowhere, which is how a misspelt queue copied into [TELAS] hides.
#include <functional>
#include <string>
#include <vector>

#include "settings/ConfigIni.h"
#include "tickets/Destination.h"

namespace tms {

enum class Reach {
    Printer,      // something prints it
    ScreensOnly,  // only a station's screens show it
    Missing,      // nothing takes it
    Unknown,      // not known (the spooler never answered for it, or nothing to ask)
};

// Where names are looked for. A kind of destination that prints joins here.
struct QueueLookup {
    JobKeeper* spooler = nullptr;
    TicketScreens* screens = nullptr;  // null: no screens
    // Whether a printer spoken to directly has the name (null: none).
    std::function<bool(const std::string&)> direct = {};
};

// What a queue name reaches now. Asks the spooler (briefly); when it cannot tell, what
// it said last of that name (Unknown when it never told). Never throws.
Reach reachOf(const QueueLookup& lookup, const std::string& queue);

// "fila inexistente", "somente tela"; "" for the others.
std::string reachText(Reach r);

// One printer name of the settings and what it reaches.
struct NamedPrinter {
    std::string key;      // the key of [RESTAURANTE]: "Impressora1", "ImpressoraPrevia"...
    int number = 0;       // 1 to kPrinterCount; 0 the bill printer
    bool backup = false;  // ReservaImpressoraN of printer `number`
    std::string queue;    // trimmed, never empty
    Reach reach = Reach::Unknown;
};

// Every printer name set in the settings (the numbered printers, the bill printer,
// the backups), each with what it reaches. The bill is never shown on a screen, so a
// bill printer that only a station shows reaches nothing.
std::vector<NamedPrinter> checkPrinterNames(TConfigFile& config, const QueueLookup& lookup);

// What the person setting up is told of them, one line each: a name that reaches
// nothing, and a numbered printer whose tickets only a station's screens show.
std::vector<std::string> printerNameLines(const std::vector<NamedPrinter>& names,
                                          const std::vector<Station>& stations);

// Whether every name's reach is known (the spooler answered for all).
bool allKnown(const std::vector<NamedPrinter>& names);

}  // namespace tms
