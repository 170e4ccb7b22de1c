#include "printing/TicketQueue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "base/Errors.h"
#include "base/Text.h"

namespace tms {

namespace {
using json = nlohmann::json;

constexpr char kMagic[4] = {'T', 'K', 'J', '1'};
constexpr char kTicket = 'T', kConfirm = 'C', kEnd = 'E';
constexpr size_t kHeader = 4 + 1 + 8 + 4, kTrailer = 4;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr uint64_t kRewriteAfter = 256u << 10;  // bytes written before an emptied file is cut

uint32_t crc32(const char* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t getLE(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string makeRecord(char type, uint64_t seq, const std::string& payload) {
    std::string r(kMagic, 4);
    r.push_back(type);
    putLE(r, seq, 8);
    putLE(r, payload.size(), 4);
    r += payload;
    putLE(r, crc32(r.data() + 4, r.size() - 4), 4);
    return r;
}

// The record's text is written directly: it is made for every order on the
// answer's path, where building a json tree first cost as much as the disk flush.
// The reader parses it as any JSON.
void putString(std::string& out, std::string_view s) {
    if (!isValidUtf8(s)) return putString(out, latin1ToUtf8(s));
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

template <typename Number>
void putNumber(std::string& out, Number v) {
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(v)) v = 0;  // JSON has no such number
    }
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;  // shortest exact form
    out.append(digits, end);
}

// Appends "name":value, with the comma before every member but the first.
struct ObjectWriter {
    std::string& out;
    bool first = true;
    explicit ObjectWriter(std::string& o) : out(o) { out.push_back('{'); }
    ~ObjectWriter() { out.push_back('}'); }
    std::string& member(std::string_view name) {
        if (!first) out.push_back(',');
        first = false;
        putString(out, name);
        out.push_back(':');
        return out;
    }
    void text(std::string_view name, std::string_view v) { putString(member(name), v); }
    template <typename Number>
    void number(std::string_view name, Number v) {
        putNumber(member(name), v);
    }
};

template <typename Item, typename PutItem>
void putArray(std::string& out, const std::vector<Item>& items, PutItem putItem) {
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        putItem(items[i]);
    }
    out.push_back(']');
}

std::string toJsonText(const KitchenTicket& t) {
    std::string out;
    out.reserve(256 + 256 * t.lines.size() + 64 * t.addOns.size());
    {
        ObjectWriter o(out);
        o.text("printer", t.printer);
        o.number("mesa", t.mesa);
        o.member("grouped") += t.grouped ? "true" : "false";
        o.number("created", t.createdMs);
        putArray(o.member("lines"), t.lines, [&](const TicketLine& l) {
            ObjectWriter line(out);
            line.number("id", l.id);
            line.text("impressora", l.impressora);
            line.number("mesa", l.mesa);
            line.text("responsavel", l.responsavel);
            line.text("codProduto", l.codProduto);
            line.text("descrProduto", l.descrProduto);
            line.number("quantidade", l.quantidade);
            line.text("unidade", l.unidade);
            line.number("idGarcom", l.idGarcom);
            line.text("garcom", l.garcom);
            line.text("obs", l.obs);
        });
        putArray(o.member("addOns"), t.addOns, [&](const TicketAddOn& a) {
            ObjectWriter add(out);
            add.number("id", a.id);
            add.text("descricao", a.descricao);
            add.text("tipo", a.tipo);
        });
        if (!t.orderLines.empty())
            putArray(o.member("order"), t.orderLines, [&](const OrderLine& l) {
                out.push_back('[');
                putNumber(out, l.sequ);
                out.push_back(',');
                putNumber(out, l.produto);
                out.push_back(']');
            });
    }  // closes the object
    return out;
}

KitchenTicket fromJson(const json& j) {
    KitchenTicket t;
    t.printer = j.at("printer").get<std::string>();
    t.mesa = j.at("mesa").get<int32_t>();
    t.grouped = j.at("grouped").get<bool>();
    t.createdMs = j.at("created").get<int64_t>();
    for (const auto& l : j.at("lines"))
        t.lines.push_back({l.at("id").get<int32_t>(), l.at("impressora").get<std::string>(),
                           l.at("mesa").get<int32_t>(), l.at("responsavel").get<std::string>(),
                           l.at("codProduto").get<std::string>(),
                           l.at("descrProduto").get<std::string>(),
                           l.at("quantidade").get<double>(), l.at("unidade").get<std::string>(),
                           l.at("idGarcom").get<int32_t>(), l.at("garcom").get<std::string>(),
                           l.at("obs").get<std::string>()});
    for (const auto& a : j.at("addOns"))
        t.addOns.push_back({a.at("id").get<int32_t>(), a.at("descricao").get<std::string>(),
                            a.at("tipo").get<std::string>()});
    if (auto order = j.find("order"); order != j.end())
        for (const auto& l : *order) t.orderLines.push_back({l.at(0), l.at(1)});
    return t;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// ---- Journal ------------------------------------------------------------------

std::string TicketJournal::record(uint64_t seq, const KitchenTicket& ticket) {
    return makeRecord(kTicket, seq, toJsonText(ticket));
}

TicketJournal::TicketJournal(const std::filesystem::path& folder)
    : path_(folder / "tickets.journal") {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw FileError("Não foi possível criar " + folder.string() + ": " + ec.message());

    // Read the whole records; the first one that is cut short or damaged ends the
    // reading (a crash in the middle of an append leaves nothing valid after it).
    std::string bytes;
    if (std::filesystem::exists(path_)) {
        std::ifstream in(path_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<Entry> open;
    for (size_t at = 0; at + kHeader + kTrailer <= bytes.size();) {
        const char* p = bytes.data() + at;
        if (std::string_view(p, 4) != std::string_view(kMagic, 4)) break;
        char type = p[4];
        uint64_t seq = getLE(p + 5, 8);
        auto size = static_cast<uint32_t>(getLE(p + 13, 4));
        if (size > kMaxPayload || at + kHeader + size + kTrailer > bytes.size()) break;
        if (crc32(p + 4, kHeader - 4 + size) != static_cast<uint32_t>(getLE(p + kHeader + size, 4)))
            break;
        nextSeq_ = std::max(nextSeq_, seq + 1);
        if (type == kTicket) {
            try {
                open.push_back({seq, fromJson(json::parse(std::string(p + kHeader, size)))});
            } catch (const std::exception&) {
                // a whole record that this program cannot read: skipped, not fatal
            }
        } else if (type == kConfirm) {
            for (auto& e : open)
                if (e.seq == seq) e.ticket.orderLines.clear();  // its order is stored
        } else if (type == kEnd) {
            std::erase_if(open, [seq](const Entry& e) { return e.seq == seq; });
        }
        at += kHeader + size + kTrailer;
    }

    // Start a clean file with only the open tickets, so new records never follow a
    // damaged one.
    std::string clean;
    for (const auto& e : open) clean += record(e.seq, e.ticket);
    if (auto ec = replaceFileContents(path_, clean))
        throw FileError("Não foi possível gravar " + path_.string() + ": " + ec.message());
    file_ = std::make_unique<AppendOnlyFile>(path_);
    live_ = open.size();
    written_ = durable_ = clean.size();
    sinceTruncate_ = clean.size();
    recovered_ = std::move(open);
}

TicketJournal::~TicketJournal() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    flushAsked_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

std::vector<TicketJournal::Entry> TicketJournal::takeRecovered() {
    std::lock_guard lock(mutex_);
    return std::move(recovered_);
}

void TicketJournal::syncUpTo(uint64_t target, std::unique_lock<std::mutex>& lock) {
    // One flush serves every append made before it started (group commit).
    while (durable_ < target) {
        if (syncing_) {
            synced_.wait(lock);
            continue;
        }
        syncing_ = true;
        uint64_t upTo = written_;
        lock.unlock();
        try {
            file_->sync();
        } catch (...) {
            lock.lock();
            syncing_ = false;
            synced_.notify_all();
            throw;
        }
        lock.lock();
        syncing_ = false;
        durable_ = std::max(durable_, upTo);
        synced_.notify_all();
    }
}

void TicketJournal::flushWhenAsked() {
    std::unique_lock lock(mutex_);
    for (;;) {
        flushAsked_.wait(lock, [this] { return closing_ || flushWanted_; });
        if (closing_) return;
        flushWanted_ = false;
        try {
            syncUpTo(written_, lock);
        } catch (const std::exception&) {
            // The caller waiting for these bytes flushes again itself and reports it.
        }
    }
}

// Called with mutex_ held.
void TicketJournal::write(const std::string& bytes) {
    file_->append(bytes);
    written_ += bytes.size();
    sinceTruncate_ += bytes.size();
}

// Called with mutex_ held.
uint64_t TicketJournal::append(const std::vector<KitchenTicket>& tickets,
                               std::vector<uint64_t>& seqs) {
    std::string bytes;
    for (const auto& t : tickets) {
        seqs.push_back(nextSeq_);
        bytes += record(nextSeq_++, t);
    }
    write(bytes);
    live_ += tickets.size();
    return written_;
}

std::vector<uint64_t> TicketJournal::add(const std::vector<KitchenTicket>& tickets) {
    std::vector<uint64_t> seqs;
    std::unique_lock lock(mutex_);
    syncUpTo(append(tickets, seqs), lock);
    return seqs;
}

TicketJournal::Batch TicketJournal::addAhead(const std::vector<KitchenTicket>& tickets) {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        batch.upTo = append(tickets, batch.seqs);
        flushWanted_ = true;
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flushWhenAsked(); });
    }
    flushAsked_.notify_one();
    return batch;
}

void TicketJournal::confirm(const Batch& batch) {
    std::unique_lock lock(mutex_);
    syncUpTo(batch.upTo, lock);
    std::string bytes;
    for (uint64_t seq : batch.seqs) bytes += makeRecord(kConfirm, seq, {});
    write(bytes);
}

void TicketJournal::end(uint64_t seq) {
    std::unique_lock lock(mutex_);
    if (live_ > 0) --live_;
    if (live_ == 0 && sinceTruncate_ > kRewriteAfter) {
        // Nothing open: the file starts again empty instead of growing for ever.
        file_->truncate();
        sinceTruncate_ = 0;
        file_->sync();
        durable_ = written_;
        return;
    }
    std::string bytes = makeRecord(kEnd, seq, {});
    write(bytes);
    syncUpTo(written_, lock);
}

// ---- Queue --------------------------------------------------------------------

std::filesystem::path TicketQueue::defaultFolder() {
    return executablePath().parent_path() / "TicketQueue";
}

TicketQueue::TicketQueue(const std::filesystem::path& folder, Services services)
    : services_(std::move(services)), journal_(folder) {
    for (auto& e : journal_.takeRecovered()) add(e.seq, std::move(e.ticket));
    thread_ = std::thread([this] { run(); });
}

TicketQueue::~TicketQueue() {
    stop(std::chrono::milliseconds(0));
}

void TicketQueue::add(uint64_t seq, KitchenTicket ticket) {
    Pending p{seq, std::move(ticket), {}, Clock::now(), 0};
    p.queueKey = lowerAscii(p.ticket.printer);
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->seq > seq) --at;
    pending_.insert(at, std::move(p));
    lastSeq_ = std::max(lastSeq_, seq);
}

void TicketQueue::enqueue(std::vector<KitchenTicket> tickets) {
    if (tickets.empty()) return;
    stamp(tickets);
    auto seqs = journal_.add(tickets);
    hand(seqs, std::move(tickets));
}

TicketQueue::Prepared TicketQueue::prepare(std::vector<KitchenTicket> tickets) {
    stamp(tickets);
    Prepared p;
    if (!tickets.empty()) p.batch = journal_.addAhead(tickets);
    p.tickets = std::move(tickets);
    return p;
}

void TicketQueue::confirm(Prepared prepared) {
    if (prepared.tickets.empty()) return;
    journal_.confirm(prepared.batch);
    for (auto& t : prepared.tickets) t.orderLines.clear();
    hand(prepared.batch.seqs, std::move(prepared.tickets));
}

void TicketQueue::cancel(const Prepared& prepared) {
    try {
        for (uint64_t seq : prepared.batch.seqs) journal_.end(seq);
    } catch (const std::exception& e) {
        // Left open, they are still never printed: their order's lines are not stored.
        services_.log(std::string("Erro ao imprimir: ") + e.what());
    }
}

void TicketQueue::stamp(std::vector<KitchenTicket>& tickets) {
    int64_t now = nowMs();
    for (auto& t : tickets)
        if (t.createdMs == 0) t.createdMs = now;
}

void TicketQueue::hand(const std::vector<uint64_t>& seqs, std::vector<KitchenTicket> tickets) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < tickets.size(); ++i) add(seqs[i], std::move(tickets[i]));
        lastArrival_ = Clock::now();
        // A thread at work, or waiting out the pace (which this arrival prolongs),
        // comes to these tickets by itself.
        wake = sleepingUntil_ > lastArrival_ + kPace;
    }
    if (wake) wake_.notify_all();
}

void TicketQueue::runInTurn(std::function<void()> job) {
    std::future<void> done;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw AppError("Servidor em encerramento: impressão indisponível.");
        jobs_.push_back({lastSeq_, std::move(job), {}});
        done = jobs_.back().done.get_future();
    }
    wake_.notify_all();
    done.get();
}

void TicketQueue::stop(std::chrono::milliseconds drain) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            drainUntil_ = Clock::now() + drain;
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

TicketQueue::Status TicketQueue::status() const {
    std::lock_guard lock(mutex_);
    Status s;
    s.waiting = pending_.size();
    for (const auto& p : pending_) {
        if (s.oldestMs == 0 || p.ticket.createdMs < s.oldestMs) s.oldestMs = p.ticket.createdMs;
        auto q = std::find_if(s.queues.begin(), s.queues.end(), [&](const QueueWaiting& w) {
            return equalsNoCase(w.printer, p.queueKey);
        });
        if (q == s.queues.end()) q = s.queues.insert(s.queues.end(), {p.ticket.printer, 0, 0});
        ++q->waiting;
        if (q->oldestMs == 0 || p.ticket.createdMs < q->oldestMs) q->oldestMs = p.ticket.createdMs;
    }
    return s;
}

void TicketQueue::dropExpired(std::unique_lock<std::mutex>& lock) {
    int minutes = services_.validadeMinutes ? services_.validadeMinutes() : 30;
    int64_t oldest = nowMs() - int64_t{minutes} * 60000;
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->ticket.createdMs < oldest) {
            expired.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (expired.empty()) return;
    lock.unlock();
    for (const auto& p : expired) {
        // Late food tickets confuse the kitchen more than missing ones: say what was lost.
        services_.log("Pedido descartado sem imprimir após " + std::to_string(minutes) +
                      " minutos: mesa " + std::to_string(p.ticket.mesa) + ", impressora \"" +
                      p.ticket.printer + "\": " + p.ticket.products());
        try {
            journal_.end(p.seq);
        } catch (const std::exception& e) {
            services_.log(std::string("Erro ao imprimir: ") + e.what());
        }
    }
    lock.lock();
}

void TicketQueue::run() {
    lowerCurrentThreadPriority();  // rendering waits for the waiters' calls, never the reverse
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        if (now - lastExpiryCheck_ >= std::chrono::seconds(1)) {
            lastExpiryCheck_ = now;
            dropExpired(lock);
            now = Clock::now();
        }
        if (stopping_ && ((pending_.empty() && jobs_.empty()) || now >= drainUntil_)) break;

        // The first ticket of each print queue may go when its pause is over; the one
        // that came first of those goes first.
        Pending* next = nullptr;
        auto wakeAt = now + std::chrono::seconds(30);
        std::set<std::string> seen;
        for (auto& p : pending_) {
            if (!seen.insert(p.queueKey).second) continue;
            if (p.nextTry <= now) {
                next = &p;
                break;
            }
            wakeAt = std::min(wakeAt, p.nextTry);
        }
        if (!jobs_.empty() && (!next || jobs_.front().order < next->seq)) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job.work();
                job.done.set_value();
            } catch (...) {
                job.done.set_exception(std::current_exception());
            }
            lock.lock();
            continue;
        }
        // While orders are arriving, one ticket per kPace: the waiters' calls get the
        // machine. Not while a bill waits, nor when stopping, nor once the oldest
        // ticket has waited kPacedAtMost.
        if (next && jobs_.empty() && !stopping_ && now - lastArrival_ < kQuiet &&
            now - lastPrint_ < kPace &&
            nowMs() - pending_.front().ticket.createdMs < kPacedAtMost.count()) {
            wakeAt = std::min(lastArrival_ + kQuiet, lastPrint_ + kPace);
            next = nullptr;
        }
        if (next) {
            lastPrint_ = now;
            uint64_t seq = next->seq;
            KitchenTicket ticket = next->ticket;
            lock.unlock();
            std::string error;
            bool notStored = false;
            try {
                // Journaled ahead of its order's commit, which a crash may have prevented.
                if (!ticket.orderLines.empty() && services_.stored && !services_.stored(ticket))
                    notStored = true;
                else
                    services_.print(ticket);
            } catch (const std::exception& e) {
                error = e.what();
                if (error.empty()) error = "erro desconhecido";
            }
            lock.lock();
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [seq](const Pending& p) { return p.seq == seq; });
            if (it == pending_.end()) continue;
            if (error.empty()) {
                const bool wasHeld = it->logged;
                pending_.erase(it);
                lock.unlock();
                // A ticket the log showed as held gets its end there too.
                if (!notStored && wasHeld)
                    services_.log("Pedido impresso após espera: mesa " +
                                  std::to_string(ticket.mesa) + ", impressora \"" + ticket.printer +
                                  "\": " + ticket.products());
                if (notStored)
                    services_.log("Pedido não gravado, descartado sem imprimir: mesa " +
                                  std::to_string(ticket.mesa) + ", impressora \"" + ticket.printer +
                                  "\": " + ticket.products());
                try {
                    journal_.end(seq);
                } catch (const std::exception& e) {
                    services_.log(std::string("Erro ao imprimir: ") + e.what());
                }
                lock.lock();
            } else {
                // Every ticket held back by this queue gets the reason in the log, once.
                std::vector<std::string> lines;
                std::string key = it->queueKey;
                for (auto& p : pending_)
                    if (p.queueKey == key && !p.logged) {
                        p.logged = true;
                        lines.push_back("Erro ao imprimir: " + error);
                    }
                if (!lines.empty()) {
                    lock.unlock();
                    for (const auto& line : lines) services_.log(line);
                    lock.lock();
                    it = std::find_if(pending_.begin(), pending_.end(),
                                      [seq](const Pending& p) { return p.seq == seq; });
                    if (it == pending_.end()) continue;
                }
                int shift = std::min(it->failures, 4);
                it->failures++;
                it->nextTry = Clock::now() +
                              std::min(std::chrono::seconds(2 << shift), std::chrono::seconds(30));
            }
            continue;
        }
        if (stopping_) wakeAt = std::min(wakeAt, drainUntil_);
        sleepingUntil_ = wakeAt;
        wake_.wait_until(lock, wakeAt);
        sleepingUntil_ = {};
    }
    // Nothing runs any more: a job still waiting gets the reason.
    for (auto& job : jobs_)
        job.done.set_exception(
            std::make_exception_ptr(AppError("Servidor em encerramento: impressão indisponível.")));
    jobs_.clear();
}

}  // namespace tms
