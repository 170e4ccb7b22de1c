#include "printing/TicketQueue.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Platform.h"
#include "base/Text.h"

namespace tms {

std::string printerStateText(const PrinterStatus& s) {
    auto hhmm = [](int64_t ms) {
        std::time_t t = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[8];
        std::strftime(text, sizeof text, "%H:%M", &tm);
        return std::string(text);
    };
    std::string waiting =
        s.waiting == 1 ? "1 pedido aguardando" : std::to_string(s.waiting) + " pedidos aguardando";
    if (!s.up) {
        std::string line = s.reason + " desde " + hhmm(s.sinceMs);
        if (s.failover) return line + ", desviando para " + s.backup;
        if (s.waiting > 0) return line + ", " + waiting;
        return line;
    }
    if (s.waiting > 0) return waiting + " desde " + hhmm(s.oldestMs);
    return "imprimindo normalmente";
}

namespace {
std::string clockText(int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

std::string describe(const KitchenTicket& t) {
    return "mesa " + std::to_string(t.mesa) + ", impressora \"" + t.printer + "\": " + t.products();
}
}  // namespace

std::filesystem::path TicketQueue::defaultFolder() {
    return executablePath().parent_path() / "TicketQueue";
}

TicketQueue::TicketQueue(const std::filesystem::path& folder, Services services)
    : services_(std::move(services)), journal_(folder, [this](const std::string& m) {
          if (services_.log) services_.log(m);
      }) {
    for (auto& e : journal_.takeRecovered()) {
        if (!e.ticket.orderLines.empty()) unsettled_ = true;
        // A ticket journaled ahead of its order's commit is shown once settled as
        // stored (when it is about to be sent).
        bool shown = e.ticket.orderLines.empty() && offer(e.seq, e.ticket);
        add(e.seq, std::move(e.ticket), e.job, shown);
    }
    for (auto& p : pending_) p.lookup = true;
    thread_ = std::thread([this] { run(); });
}

TicketQueue::~TicketQueue() {
    stop(std::chrono::milliseconds(0));
}

void TicketQueue::add(uint64_t seq, KitchenTicket ticket, std::optional<TicketJournal::JobRef> job,
                      bool shown) {
    Pending p{seq, std::move(ticket), {}, Clock::now(), 0, 0, {}, Clock::now()};
    p.queueKey = lowerAscii(p.ticket.printer);
    p.shown = shown;
    if (job) {
        // Sent before a crash: looked up in the spooler before anything else.
        p.job = job->id;
        p.jobQueue = job->queue;
    }
    printer(p.queueKey, p.ticket.printer);
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->seq > seq) --at;
    pending_.insert(at, std::move(p));
    lastSeq_ = std::max(lastSeq_, seq);
}

TicketQueue::Printer& TicketQueue::printer(const std::string& key, const std::string& name) {
    auto [it, added] = printers_.try_emplace(key);
    if (added) it->second.name = name;
    return it->second;
}

std::string TicketQueue::markOf(const Pending& p) {
    // The journal number alone starts again at 1 once the journal is empty at a
    // start; with the ticket's creation time it names one ticket for good.
    return std::to_string(p.ticket.createdMs) + "-" + std::to_string(p.seq);
}

std::deque<TicketQueue::Pending>::iterator TicketQueue::find(uint64_t seq) {
    return std::find_if(pending_.begin(), pending_.end(),
                        [seq](const Pending& p) { return p.seq == seq; });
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
    try {
        journal_.confirm(prepared.batch);
    } catch (const std::exception& e) {
        // The order is stored: its tickets go from memory. Should the server stop
        // before they print, the next start still finds them (ahead of the commit).
        if (services_.log)
            services_.log("Pedido gravado, mas o diário de impressão falhou (" +
                          std::string(e.what()) + "): impressão feita da memória.");
    }
    for (auto& t : prepared.tickets) t.orderLines.clear();
    hand(prepared.batch.seqs, std::move(prepared.tickets));
}

void TicketQueue::cancel(const Prepared& prepared) {
    try {
        journal_.end(prepared.batch.seqs);
    } catch (const std::exception& e) {
        // Left open, they are still never printed: their order's lines are not stored.
        if (services_.log) services_.log(std::string("Erro ao imprimir: ") + e.what());
    }
}

void TicketQueue::settle() {
    if (!unsettled_) return;
    std::lock_guard settling(settling_);
    if (!unsettled_) return;
    std::vector<std::pair<uint64_t, KitchenTicket>> open;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : pending_)
            if (!p.ticket.orderLines.empty()) open.emplace_back(p.seq, p.ticket);
    }
    TicketJournal::Batch stored;
    std::vector<uint64_t> gone;
    for (const auto& [seq, ticket] : open)
        (!services_.stored || services_.stored(ticket) ? stored.seqs : gone).push_back(seq);
    if (!stored.seqs.empty()) journal_.confirm(stored);
    if (!gone.empty()) journal_.end(gone);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (uint64_t seq : stored.seqs)
            if (auto it = find(seq); it != pending_.end()) it->ticket.orderLines.clear();
        for (uint64_t seq : gone) {
            auto it = find(seq);
            if (it == pending_.end()) continue;
            lines.push_back("Pedido não gravado, descartado sem imprimir: " + describe(it->ticket));
            pending_.erase(it);
        }
        unsettled_ = false;
    }
    logAll(lines);
    wake_.notify_all();
}

void TicketQueue::stamp(std::vector<KitchenTicket>& tickets) {
    int64_t now = nowMs();
    for (auto& t : tickets)
        if (t.createdMs == 0) t.createdMs = now;
}

bool TicketQueue::offer(uint64_t seq, const KitchenTicket& ticket) {
    if (!services_.screens) return true;
    try {
        services_.screens->show(seq, ticket);
        return true;
    } catch (const std::exception& e) {
        if (services_.log) services_.log(std::string("Erro ao mostrar nas telas: ") + e.what());
        return false;
    }
}

void TicketQueue::hand(const std::vector<uint64_t>& seqs, std::vector<KitchenTicket> tickets) {
    // On the screens at once, whatever their printers do.
    std::vector<char> shown(tickets.size());
    for (size_t i = 0; i < tickets.size(); ++i) shown[i] = offer(seqs[i], tickets[i]);
    bool wake;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < tickets.size(); ++i)
            add(seqs[i], std::move(tickets[i]), {}, shown[i] != 0);
        lastArrival_ = Clock::now();
        // A thread at work, or waiting out the pace (which this arrival prolongs),
        // comes to these tickets by itself.
        wake = sleepingUntil_ > lastArrival_ + kPace;
    }
    if (wake) wake_.notify_all();
}

void TicketQueue::runInTurn(const std::string& queue, std::function<void()> job,
                            std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::future<void> result = done->get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || turnsClosed_)
            throw AppError("Servidor em encerramento: impressão indisponível.");
        jobs_.push_back({lastSeq_, lowerAscii(queue), std::move(job), done, abandoned});
    }
    wake_.notify_all();
    // Waited for in short steps, so that a stop is not held.
    auto until = Clock::now() + limit;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (Clock::now() < until && !turnsClosed_) continue;
        abandoned->store(true);
        if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        if (turnsClosed_) throw AppError("Servidor em encerramento: impressão indisponível.");
        throw AppError("A impressora \"" + queue + "\" não atendeu em " +
                       std::to_string(limit.count() / 1000) +
                       " s: pedidos anteriores ainda aguardam. Tente de novo.");
    }
    result.get();
}

void TicketQueue::closeTurns() {
    turnsClosed_ = true;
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

std::vector<PrinterStatus> TicketQueue::printerStatus() const {
    std::vector<std::string> numbered =
        services_.printers ? services_.printers() : std::vector<std::string>{};
    std::lock_guard lock(mutex_);
    std::vector<PrinterStatus> out;
    std::set<std::string> listed;
    auto describeOne = [&](int number, const std::string& name) {
        std::string key = lowerAscii(name);
        PrinterStatus s;
        s.number = number;
        s.queue = name;
        if (auto it = printers_.find(key); it != printers_.end()) {
            const Printer& p = it->second;
            s.up = !p.down;
            s.reason = p.reason;
            s.sinceMs = p.sinceMs;
            s.printed = p.printed;
            s.failed = p.failed;
            s.lastPrintedMs = p.lastPrintedMs;
            s.failovers = p.failovers;
        }
        s.backup = backupOf(name);
        s.failover = !s.up && usableBackup(s.backup);
        for (const auto& p : pending_) {
            if (p.queueKey != key) continue;
            ++s.waiting;
            if (p.job) ++s.inSpooler;
            if (s.oldestMs == 0 || p.ticket.createdMs < s.oldestMs) s.oldestMs = p.ticket.createdMs;
        }
        out.push_back(std::move(s));
    };
    for (size_t i = 0; i < numbered.size(); ++i) {
        if (trimView(numbered[i]).empty()) continue;
        describeOne(static_cast<int>(i + 1), numbered[i]);
        listed.insert(lowerAscii(numbered[i]));
    }
    // A queue only shown on the kitchen screens is no printer.
    for (const auto& [key, p] : printers_)
        if (!p.shownOnly && listed.insert(key).second) describeOne(0, p.name);
    return out;
}

// Called with mutex_ held (reads settings, which take their own lock).
std::string TicketQueue::backupOf(const std::string& name) const {
    return services_.backupOf ? trim(services_.backupOf(name)) : std::string();
}

// Called with mutex_ held.
bool TicketQueue::usableBackup(const std::string& backup) const {
    if (backup.empty()) return false;
    auto it = printers_.find(lowerAscii(backup));
    return it == printers_.end() || !it->second.down;
}

std::chrono::seconds TicketQueue::printLimit() const {
    int s = services_.printSeconds ? services_.printSeconds() : kDefaultPrintSeconds;
    return std::chrono::seconds(s > 0 ? s : kDefaultPrintSeconds);
}

void TicketQueue::logAll(const std::vector<std::string>& lines) {
    if (services_.log)
        for (const auto& l : lines) services_.log(l);
}

void TicketQueue::endTickets(const std::vector<uint64_t>& seqs) {
    if (seqs.empty()) return;
    try {
        journal_.end(seqs);
    } catch (const std::exception& e) {
        if (services_.log) services_.log(std::string("Erro ao imprimir: ") + e.what());
    }
}

// Called with mutex_ held; the line goes to `lines`, logged once the lock is released.
void TicketQueue::setDown(Printer& p, const std::string& reason, const std::string& detail,
                          std::vector<std::string>& lines) {
    ++p.failed;
    if (p.down && p.reason == reason) return;  // no news: no line
    if (!p.down) p.sinceMs = nowMs();
    p.down = true;
    p.reason = reason;
    std::string backup = backupOf(p.name);
    std::string line =
        "Impressora \"" + p.name + "\": " + reason + " desde " + clockText(p.sinceMs) +
        (usableBackup(backup) ? ", desviando para \"" + backup + "\"" : ", pedidos aguardando");
    if (!detail.empty()) line += ". " + detail;
    lines.push_back(std::move(line));
}

// Called with mutex_ held.
void TicketQueue::setUp(Printer& p, std::vector<std::string>& lines) {
    if (!p.down) return;
    lines.push_back("Impressora \"" + p.name + "\": imprimindo normalmente (" + p.reason +
                    " desde " + clockText(p.sinceMs) + ")");
    p.down = false;
    p.reason.clear();
    p.sinceMs = 0;
}

void TicketQueue::dropExpired(std::unique_lock<std::mutex>& lock) {
    int minutes = services_.validadeMinutes ? services_.validadeMinutes() : kDefaultValidade;
    std::vector<std::string> lines;
    if (minutes <= 0) {
        // 0 or less would drop every ticket at once.
        if (minutes != lastBadValidade_)
            lines.push_back("ValidadeTicket deve ser um número positivo de minutos (lido: " +
                            std::to_string(minutes) + "); usando " +
                            std::to_string(kDefaultValidade) + ".");
        lastBadValidade_ = minutes;
        minutes = kDefaultValidade;
    } else {
        lastBadValidade_ = 1;
    }
    int64_t oldest = nowMs() - int64_t{minutes} * 60000;
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A ticket found at start is dropped only once it is known whether a job of
        // it is in the spooler (a job of it still waiting there is taken back then).
        if (it->ticket.createdMs < oldest && !it->lookup) {
            expired.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (expired.empty() && lines.empty()) return;
    lock.unlock();
    logAll(lines);
    std::vector<uint64_t> ended;
    for (const auto& p : expired) {
        // A job still in the spooler is taken back first: late food tickets confuse
        // the kitchen more than missing ones.
        if (p.job && services_.destination) {
            try {
                services_.destination->cancel(p.job);
            } catch (const std::exception&) {
            }
        }
        if (services_.log)
            services_.log("Pedido descartado sem imprimir após " + std::to_string(minutes) +
                          " minutos: " + describe(p.ticket));
        ended.push_back(p.seq);
    }
    endTickets(ended);
    lock.lock();
}

// Looks at every job in the spooler and at the queues they wait in: completed
// tickets end, stuck ones mark their printer down (and go to its backup).
void TicketQueue::follow(std::unique_lock<std::mutex>& lock) {
    struct Look {
        uint64_t seq;
        int32_t job;
        std::string jobQueue, key;
        Clock::time_point sentAt;
        report::JobState state = report::JobState::Waiting;
        bool known = false;
    };
    std::vector<Look> looks;
    for (const auto& p : pending_)
        if (p.job && !p.lookup) looks.push_back({p.seq, p.job, p.jobQueue, p.queueKey, p.sentAt});
    if (looks.empty() || !services_.destination) return;
    const bool stopping = stopping_;
    const Clock::time_point drainUntil = drainUntil_;
    lock.unlock();
    std::map<std::string, report::QueueState> queues;  // by the job's queue name
    for (auto& l : looks) {
        if (stopping && Clock::now() >= drainUntil) break;
        try {
            l.state = services_.destination->jobState(l.job);
            l.known = true;
            // The queue is asked about once a job is not done at once.
            if (l.state == report::JobState::Waiting && !queues.count(l.jobQueue) &&
                Clock::now() - l.sentAt > kAskQueueAfter)
                queues[l.jobQueue] = services_.destination->queueState(l.jobQueue);
        } catch (const std::exception&) {
            // The spooler does not answer now: asked again at the next look.
        }
    }
    lock.lock();
    auto limit = printLimit();
    auto now = Clock::now();
    std::vector<std::string> lines;
    std::vector<uint64_t> ended;
    std::vector<std::pair<uint64_t, int32_t>> takeBack;  // stuck jobs to cancel
    // Tables of tickets that waited behind a failure of their queue and have now
    // printed, per queue: one line each look, not one per ticket.
    std::map<std::string, std::string> heldPrinted;
    for (const auto& l : looks) {
        if (!l.known) continue;
        auto it = find(l.seq);
        if (it == pending_.end() || it->job != l.job) continue;
        Printer& own = printer(it->queueKey, it->ticket.printer);
        bool onOwn = lowerAscii(l.jobQueue) == it->queueKey;
        Printer& target = onOwn ? own : printer(lowerAscii(l.jobQueue), l.jobQueue);
        switch (l.state) {
            case report::JobState::Completed:
                ++own.printed;
                own.lastPrintedMs = nowMs();
                if (it->held) {
                    auto& tables = heldPrinted[it->ticket.printer];
                    tables += (tables.empty() ? "" : ", ") + std::to_string(it->ticket.mesa);
                }
                setUp(target, lines);
                ended.push_back(l.seq);
                pending_.erase(it);
                break;
            case report::JobState::Canceled:
                lines.push_back("Pedido cancelado no CUPS, não será impresso de novo: " +
                                describe(it->ticket));
                ended.push_back(l.seq);
                pending_.erase(it);
                break;
            case report::JobState::Aborted:
            case report::JobState::Gone: {
                // Never printed: sent again after a pause.
                setDown(target, "erro na impressão", "", lines);
                it->job = 0;
                int shift = std::min(it->failures++, 4);
                it->nextTry =
                    now + std::min(std::chrono::seconds(2 << shift), std::chrono::seconds(30));
                break;
            }
            case report::JobState::Waiting: {
                auto asked = queues.find(l.jobQueue);
                if (asked == queues.end()) break;
                const report::QueueState& q = asked->second;
                if (!q.exists || q.stopped || !q.accepting) {
                    setDown(target, q.reason, q.message.empty() ? "" : "CUPS: " + q.message, lines);
                    // Its time limit counts from when its queue can print again.
                    it->sentAt = now;
                } else if (now - l.sentAt > limit)
                    setDown(target, q.reason.empty() ? "desligada ou sem resposta" : q.reason, "",
                            lines);
                else
                    break;
                // A stuck job on a printer with a backup is taken back and sent there;
                // the printer itself is tried again only after a while.
                if (onOwn && usableBackup(backupOf(own.name))) {
                    takeBack.emplace_back(l.seq, l.job);
                    own.nextProbe = now + kProbeEvery * limit;
                }
                break;
            }
        }
    }
    // Every job still in the queue of a printer whose job is taken back goes with it,
    // so its tickets reach the backup in their order.
    std::set<std::string> stuck;
    for (const auto& t : takeBack)
        if (auto it = find(t.first); it != pending_.end()) stuck.insert(it->queueKey);
    for (const auto& p : pending_) {
        if (!p.job || lowerAscii(p.jobQueue) != p.queueKey || !stuck.count(p.queueKey)) continue;
        if (std::none_of(takeBack.begin(), takeBack.end(),
                         [&p](const auto& t) { return t.first == p.seq; }))
            takeBack.emplace_back(p.seq, p.job);
    }
    for (const auto& [queue, tables] : heldPrinted)
        lines.push_back("Pedidos impressos após espera na impressora \"" + queue + "\": mesas " +
                        tables);
    lock.unlock();
    logAll(lines);
    endTickets(ended);
    std::vector<uint64_t> taken;
    for (auto [seq, job] : takeBack) {
        std::string jobQueue;
        {
            std::lock_guard relock(mutex_);
            if (auto it = find(seq); it != pending_.end()) jobQueue = it->jobQueue;
        }
        try {
            // Recorded before the cancel, so that a crash in between leaves no record
            // of a canceled job that a start would take for a person's cancel: it
            // finds the job by its mark instead (still waiting: followed; canceled:
            // sent again).
            journal_.job(seq, {"", 0});
        } catch (const std::exception& e) {
            if (services_.log) services_.log(std::string("Erro ao imprimir: ") + e.what());
            continue;  // not taken back: followed where it is, and tried again
        }
        try {
            services_.destination->cancel(job);
            taken.push_back(seq);
        } catch (const std::exception&) {
            // Not taken back: it stays followed where it is, and is tried again.
            try {
                journal_.job(seq, {jobQueue, job});
            } catch (const std::exception&) {
                // a start finds it by its mark
            }
        }
    }
    lock.lock();
    for (uint64_t seq : taken) {
        auto it = find(seq);
        if (it == pending_.end()) continue;
        it->job = 0;
        it->nextTry = Clock::now();
    }
    if (!ended.empty() || !taken.empty()) wake_.notify_all();
}

// The tickets found at start, looked for in the spooler by their marks: a job of one
// that completed ends it (it printed before the stop), one still waiting is followed
// (any other waiting one is taken back, so it prints once), and with none the job the
// journal recorded is followed as before (a canceled one respected, an aborted or
// unknown one sent again); a ticket with no job at all is sent. A canceled job found
// only by its mark was taken back by this program just before a crash: not a
// person's cancel. While the spooler cannot say, nothing of theirs goes.
void TicketQueue::lookUp(std::unique_lock<std::mutex>& lock) {
    if (!services_.destination) {
        for (auto& p : pending_) p.lookup = false;
        return;
    }
    lock.unlock();
    std::vector<report::MarkedJob> found;
    std::string error;
    try {
        found = services_.destination->markedJobs();
    } catch (const std::exception& e) {
        error = e.what()[0] ? e.what() : "erro desconhecido";
    }
    lock.lock();
    if (!error.empty()) {
        // Their printers are down as long as the spooler cannot tell (one log line each).
        nextLookup_ = Clock::now() + kLookupRetry;
        std::vector<std::string> lines;
        std::set<std::string> told;
        for (const auto& p : pending_)
            if (p.lookup && told.insert(p.queueKey).second)
                setDown(printer(p.queueKey, p.ticket.printer), "serviço de impressão parado",
                        "Erro ao imprimir: " + error, lines);
        lock.unlock();
        logAll(lines);
        lock.lock();
        return;
    }
    std::map<std::string, std::vector<const report::MarkedJob*>> byMark;
    for (const auto& j : found) byMark[j.mark].push_back(&j);
    std::vector<uint64_t> ended;
    std::vector<std::pair<uint64_t, TicketJournal::JobRef>> records;
    std::vector<int32_t> extra;  // waiting jobs beyond the one followed
    std::vector<std::string> lines;
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = *it;
        if (!p.lookup) {
            ++it;
            continue;
        }
        p.lookup = false;
        auto jobs = byMark.find(markOf(p));
        if (jobs == byMark.end()) {
            ++it;
            continue;
        }
        const report::MarkedJob *completed = nullptr, *waiting = nullptr;
        for (const auto* j : jobs->second) {
            if (j->state == report::JobState::Completed) completed = j;
            if (j->state == report::JobState::Waiting) {
                if (waiting) extra.push_back(std::min(waiting->id, j->id));
                if (!waiting || j->id > waiting->id) waiting = j;
            }
        }
        if (completed) {
            if (waiting) extra.push_back(waiting->id);
            lines.push_back("Pedido já impresso antes da parada, não será impresso de novo: " +
                            describe(p.ticket));
            ++printer(p.queueKey, p.ticket.printer).printed;
            ended.push_back(p.seq);
            it = pending_.erase(it);
            continue;
        }
        if (waiting && waiting->id != p.job) {
            p.job = waiting->id;
            p.jobQueue = waiting->queue;
            p.sentAt = Clock::now();
            records.emplace_back(p.seq, TicketJournal::JobRef{waiting->queue, waiting->id});
        }
        ++it;
    }
    lock.unlock();
    logAll(lines);
    for (const auto& [seq, ref] : records) {
        try {
            journal_.job(seq, ref);
        } catch (const std::exception& e) {
            if (services_.log) services_.log(std::string("Erro ao imprimir: ") + e.what());
        }
    }
    for (int32_t job : extra) {
        try {
            services_.destination->cancel(job);
        } catch (const std::exception&) {
            // one more copy may print; nothing else can be done about it here
        }
    }
    endTickets(ended);
    lock.lock();
    lastFollow_ = {};
}

// Sends the first ticket that may go now; false when none may (wakeAt then says
// when one may). Called with mutex_ held.
bool TicketQueue::sendNext(std::unique_lock<std::mutex>& lock, Clock::time_point& wakeAt) {
    auto now = Clock::now();
    std::map<std::string, size_t> inSpooler;  // by the job's queue key
    for (const auto& p : pending_)
        if (p.job) ++inSpooler[lowerAscii(p.jobQueue)];
    // The first ticket of each print queue that is not in the spooler may go when its
    // pause is over; the one that came first of those goes first.
    std::set<std::string> seen;
    for (auto& p : pending_) {
        if (p.job || !seen.insert(p.queueKey).second) continue;
        if (p.lookup) continue;  // not before the spooler said whether it has it
        if (p.nextTry > now) {
            wakeAt = std::min(wakeAt, p.nextTry);
            continue;
        }
        if (!p.ticket.orderLines.empty()) {
            // Journaled ahead of its order's commit, which a crash may have prevented.
            uint64_t seq = p.seq;
            lock.unlock();
            bool settled = true;
            try {
                settle();
            } catch (const std::exception&) {
                settled = false;  // the database cannot tell yet: asked again soon
            }
            lock.lock();
            if (auto it = find(seq); !settled && it != pending_.end())
                it->nextTry = Clock::now() + std::chrono::seconds(1);
            return true;
        }
        Printer& own = printer(p.queueKey, p.ticket.printer);
        std::string backup = backupOf(own.name);
        std::string target = own.name, divertedFrom;
        if (own.down && usableBackup(backup) && now < own.nextProbe) {
            if (inSpooler[p.queueKey] > 0) continue;  // earlier ones are taken back first
            target = backup;
            divertedFrom = own.name;
        } else if (own.down && inSpooler[p.queueKey] > 0) {
            continue;  // a printer that is down is tried one ticket at a time
        }
        if (inSpooler[lowerAscii(target)] >= kInFlight) continue;

        // While orders are arriving, one ticket per kPace: the waiters' calls get the
        // machine. Not while a bill waits, nor when stopping, nor once the oldest
        // ticket has waited kPacedAtMost.
        if (jobs_.empty() && !stopping_ && now - lastArrival_ < kQuiet &&
            now - lastPrint_ < kPace &&
            nowMs() - pending_.front().ticket.createdMs < kPacedAtMost.count()) {
            wakeAt = std::min(wakeAt, std::min(lastArrival_ + kQuiet, lastPrint_ + kPace));
            return false;
        }
        lastPrint_ = now;
        if (own.down && target == own.name) own.nextProbe = now + kProbeEvery * printLimit();
        uint64_t seq = p.seq;
        KitchenTicket ticket = p.ticket;
        const bool wasShown = p.shown;
        ticket.mark = markOf(p);
        lock.unlock();
        std::string error;
        int32_t job = 0;
        bool shownOnly = false;
        try {
            if (!wasShown && !offer(seq, ticket))
                throw AppError("as telas não puderam guardar o pedido");
            if (services_.screens && services_.screens->onlyShown(target))
                shownOnly = true;  // on its screens already: nothing goes to the spooler
            else if (services_.destination)
                job = services_.destination->send(ticket, target, divertedFrom);
            if (job) journal_.job(seq, {target, job});
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "erro desconhecido";
        }
        report::QueueState q;
        if (!error.empty() && !job && services_.destination) {
            try {
                q = services_.destination->queueState(target);
            } catch (const std::exception&) {
                q.reason = "serviço de impressão parado";
            }
        }
        lock.lock();
        auto it = find(seq);
        if (it == pending_.end()) return true;
        if (error.empty()) it->shown = true;
        std::vector<std::string> lines;
        if (job) {
            // In the spooler; the journal knows it if the record went to disk.
            it->job = job;
            it->jobQueue = target;
            it->sentAt = Clock::now();
            if (!divertedFrom.empty()) ++printer(it->queueKey, it->ticket.printer).failovers;
            lastFollow_ = {};  // followed from the next turn on
        } else if (error.empty()) {
            // Only shown, or nothing to follow: done.
            if (shownOnly)
                printer(it->queueKey, it->ticket.printer).shownOnly = true;
            else
                ++printer(it->queueKey, it->ticket.printer).printed;
            pending_.erase(it);
            lock.unlock();
            endTickets({seq});
            lock.lock();
            return true;
        } else {
            Printer& t = printer(lowerAscii(target), target);
            setDown(t, q.reason.empty() ? "serviço de impressão parado" : q.reason,
                    "Erro ao imprimir: " + error, lines);
            int shift = std::min(it->failures, 4);
            it->failures++;
            for (auto& p : pending_)
                if (p.queueKey == it->queueKey) p.held = true;
            // With a usable backup the next try goes there at once, and the printer
            // itself is tried again a little later.
            bool toBackup = usableBackup(backupOf(own.name)) && target == own.name;
            if (toBackup) own.nextProbe = Clock::now() + kRefusedRetry;
            it->nextTry = toBackup ? Clock::now()
                                   : Clock::now() + std::min(std::chrono::seconds(2 << shift),
                                                             std::chrono::seconds(30));
        }
        if (!lines.empty()) {
            lock.unlock();
            logAll(lines);
            lock.lock();
        }
        return true;
    }
    return false;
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
        if (now >= nextLookup_ && std::any_of(pending_.begin(), pending_.end(),
                                              [](const Pending& p) { return p.lookup; })) {
            lookUp(lock);
            // Those now known to the spooler are past their age limit first.
            lastExpiryCheck_ = {};
            continue;
        }
        const auto followEvery =
            now - lastArrival_ < std::chrono::seconds(1) ? kFollowBusy : kFollow;
        if (now - lastFollow_ >= followEvery) {
            lastFollow_ = now;
            follow(lock);
            now = Clock::now();
        }

        // A job (the bill) goes once its queue's earlier tickets are in the spooler.
        auto ready = std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& j) {
            return std::none_of(pending_.begin(), pending_.end(), [&j](const Pending& p) {
                return p.queueKey == j.queueKey && p.seq <= j.order && !p.job;
            });
        });
        if (ready != jobs_.end()) {
            Job job = std::move(*ready);
            jobs_.erase(ready);
            lock.unlock();
            if (!job.abandoned->load()) {
                try {
                    job.work();
                    job.done->set_value();
                } catch (...) {
                    job.done->set_exception(std::current_exception());
                }
            }
            lock.lock();
            continue;
        }
        auto wakeAt = now + std::chrono::seconds(30);
        if (sendNext(lock, wakeAt)) continue;
        if (std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.job; }))
            wakeAt = std::min(wakeAt, lastFollow_ + followEvery);
        if (std::any_of(pending_.begin(), pending_.end(),
                        [](const Pending& p) { return p.lookup; }))
            wakeAt = std::min(wakeAt, nextLookup_);
        if (stopping_) wakeAt = std::min(wakeAt, drainUntil_);
        sleepingUntil_ = wakeAt;
        wake_.wait_until(lock, wakeAt);
        sleepingUntil_ = {};
    }
    // Nothing runs any more: a job still waiting gets the reason.
    for (auto& job : jobs_)
        job.done->set_exception(
            std::make_exception_ptr(AppError("Servidor em encerramento: impressão indisponível.")));
    jobs_.clear();
}

}  // namespace tms
