#include "tickets/TicketQueue.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Platform.h"
#include "base/Text.h"
#include "tickets/TicketTexts.h"

namespace tms {

using Fault = PrinterHealth::Fault;

std::filesystem::path TicketQueue::defaultFolder() {
    return executablePath().parent_path() / "TicketQueue";
}

TicketQueue::TicketQueue(const std::filesystem::path& folder, Services services)
    : services_(std::move(services)),
      journal_(folder, [this](const std::string& m) { logError(m); }),
      health_(
          PrinterHealth::systemClocks(),
          [this](const std::string& q) {
              return services_.backupOf ? services_.backupOf(q) : std::string();
          },
          [this] { return printLimit(); }) {
    for (auto& e : journal_.takeRecovered()) {
        if (!e.ticket.orderLines.empty()) unsettled_ = true;
        // A ticket journaled ahead of its order's commit is shown once settled as
        // stored (when it is about to be sent).
        bool shown = e.ticket.orderLines.empty() && offer(e.seq, e.ticket);
        add(e.seq, std::move(e.ticket), e.job, shown);
    }
    for (auto& p : pending_) p.lookup = true;
    std::ifstream kept(folder / kHealthFile, std::ios::binary);
    health_.restore(PrinterHealth::read(
        std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>())));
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
        // Sent before a crash: looked up at its destination before anything else.
        p.job = job->id;
        p.jobQueue = job->queue;
    }
    queueNames_.try_emplace(p.queueKey, p.ticket.printer);
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->seq > seq) --at;
    pending_.insert(at, std::move(p));
    lastSeq_ = std::max(lastSeq_, seq);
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

Destination* TicketQueue::destinationOf(const std::string& queue) const {
    return services_.router.route(queue);
}

void TicketQueue::enqueue(std::vector<KitchenTicket> tickets) {
    if (tickets.empty()) return;
    stamp(tickets);
    if (services_.screens) services_.screens->addPaperCopies(tickets);
    auto seqs = journal_.add(tickets);
    hand(seqs, std::move(tickets));
}

TicketQueue::Prepared TicketQueue::prepare(std::vector<KitchenTicket> tickets) {
    stamp(tickets);
    if (services_.screens) services_.screens->addPaperCopies(tickets);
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
        logError(ticketText::journalFailedPrintingFromMemory(e.what()));
    }
    for (auto& t : prepared.tickets) t.orderLines.clear();
    hand(prepared.batch.seqs, std::move(prepared.tickets));
}

void TicketQueue::cancel(const Prepared& prepared) {
    try {
        journal_.end(prepared.batch.seqs);
    } catch (const std::exception& e) {
        // Left open, they are still never printed: their order's lines are not stored.
        logError(ticketText::printingError(e.what()));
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
    std::set<uint64_t> shown;
    for (auto& [seq, ticket] : open) {
        bool isStored = !services_.stored || services_.stored(ticket);
        (isStored ? stored.seqs : gone).push_back(seq);
    }
    if (!stored.seqs.empty()) journal_.confirm(stored);
    if (!gone.empty()) journal_.end(gone);
    // Decided from the database alone: on the screens now, whatever the printers do.
    for (auto& [seq, ticket] : open) {
        if (std::find(stored.seqs.begin(), stored.seqs.end(), seq) == stored.seqs.end()) continue;
        ticket.orderLines.clear();
        if (offer(seq, ticket)) shown.insert(seq);
    }
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (uint64_t seq : stored.seqs) {
            auto it = find(seq);
            if (it == pending_.end()) continue;
            it->ticket.orderLines.clear();
            it->shown = it->shown || shown.count(seq);
        }
        for (uint64_t seq : gone) {
            auto it = find(seq);
            if (it == pending_.end()) continue;
            lines.push_back(ticketText::notStoredDropped(it->ticket));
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
        logError(ticketText::screensError(e.what()));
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
        if (stopping_ || turnsClosed_) throw AppError(ticketText::stopping());
        jobs_.push_back({lastSeq_, lowerAscii(queue), std::move(job), done, abandoned});
    }
    wake_.notify_all();
    // Waited for in short steps, so that a stop is not held.
    auto until = Clock::now() + limit;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (Clock::now() < until && !turnsClosed_) continue;
        abandoned->store(true);
        if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        if (turnsClosed_) throw AppError(ticketText::stopping());
        throw AppError(ticketText::turnTimedOut(queue, limit.count() / 1000));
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
        PrinterHealth::State h = health_.state(name);
        PrinterStatus s{
            number, name, !h.down, ticketText::reason(h.reason), h.sinceMs, health_.backupOf(name)};
        if (s.up) s.reason.clear();
        s.failover = !s.up && health_.usable(s.backup);
        s.printed = h.printed;
        s.failed = h.failed;
        s.lastPrintedMs = h.lastPrintedMs;
        s.failovers = h.failovers;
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
    std::map<std::string, std::string> others = queueNames_;
    for (const auto& h : health_.all()) others.try_emplace(lowerAscii(h.name), h.name);
    for (const auto& [key, name] : others)
        if (!shownOnly_.count(key) && listed.insert(key).second) describeOne(0, name);
    return out;
}

std::chrono::seconds TicketQueue::printLimit() const {
    int s = services_.printSeconds ? services_.printSeconds() : kDefaultPrintSeconds;
    return std::chrono::seconds(s > 0 ? s : kDefaultPrintSeconds);
}

void TicketQueue::logAll(const std::vector<std::string>& lines) {
    for (const auto& l : lines) logError(l);
}

void TicketQueue::logError(const std::string& line) {
    if (services_.log) services_.log(line);
}

void TicketQueue::keepHealth(const std::optional<std::string>& text) {
    if (!text) return;
    if (auto error = replaceFileContents(journal_.file().parent_path() / kHealthFile, *text))
        logError(ticketText::printingError(error.message()));
}

void TicketQueue::endTickets(const std::vector<uint64_t>& seqs) {
    if (seqs.empty()) return;
    try {
        journal_.end(seqs);
    } catch (const std::exception& e) {
        logError(ticketText::printingError(e.what()));
    }
}

// Log lines for the changes. A printer back up: the time limit of its other jobs
// counts from now (they waited behind the one that just printed).
void TicketQueue::noteChanges(const std::vector<PrinterHealth::Change>& changes, Outcome& out) {
    if (!changes.empty()) out.health = health_.saved();
    for (const auto& c : changes) {
        out.lines.push_back(ticketText::change(c));
        if (c.down) continue;
        for (auto& p : pending_)
            if (p.job && equalsNoCase(p.jobQueue, c.printer)) p.sentAt = Clock::now();
    }
}

// The age limit in minutes; one that is not positive is the default, with one line.
int TicketQueue::ageLimit(std::vector<std::string>& lines) {
    int minutes = services_.validadeMinutes ? services_.validadeMinutes() : kDefaultValidade;
    if (minutes > 0) {
        lastBadValidade_ = 1;
        return minutes;
    }
    // 0 or less would drop every ticket at once.
    if (minutes != lastBadValidade_)
        lines.push_back(ticketText::badAgeLimit(minutes, kDefaultValidade));
    lastBadValidade_ = minutes;
    return kDefaultValidade;
}

void TicketQueue::dropExpired(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> lines;
    int minutes = ageLimit(lines);
    int64_t oldest = nowMs() - int64_t{minutes} * 60000;
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A ticket found at start is dropped only once it is known whether a job of
        // it is at its destination (a job of it still waiting there is taken back then).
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
        // A job still at its destination is taken back first: late food tickets
        // confuse the kitchen more than missing ones.
        if (Destination* d = p.job ? destinationOf(p.jobQueue) : nullptr) {
            try {
                d->cancel(p.job);
            } catch (const std::exception&) {
            }
        }
        logError(ticketText::expired(minutes, p.ticket));
        ended.push_back(p.seq);
    }
    endTickets(ended);
    lock.lock();
}

void TicketQueue::follow(std::unique_lock<std::mutex>& lock) {
    std::vector<Look> looks;
    for (const auto& p : pending_)
        if (p.job && !p.lookup)
            looks.push_back({p.seq, p.job, p.jobQueue, p.sentAt, {}, {}, false});
    if (looks.empty()) return;
    const Clock::time_point stopAt = stopping_ ? drainUntil_ : Clock::time_point::max();
    lock.unlock();
    lookAt(looks, stopAt);
    lock.lock();
    Outcome out;
    for (const auto& l : looks) settleLook(l, out);
    takeBackQueues(out);
    noteHeldPrinted(out);
    carryOut(lock, out);
}

// Asks each destination where its jobs stand (one look for all of them), and the
// queue of a job not done at once (each queue once per look). Without the lock.
void TicketQueue::lookAt(std::vector<Look>& looks, Clock::time_point stopAt) {
    std::map<std::string, std::optional<QueueState>> queues;  // by the job's queue name
    std::map<Destination*, std::vector<Look*>> byDestination;
    for (auto& l : looks)
        if (Destination* d = destinationOf(l.jobQueue)) byDestination[d].push_back(&l);
    for (auto& [d, mine] : byDestination) {
        if (Clock::now() >= stopAt) break;
        std::vector<int32_t> jobs;
        for (const Look* l : mine) jobs.push_back(l->job);
        std::vector<JobState> states;
        try {
            states = d->jobStates(jobs);
        } catch (const std::exception&) {
            for (Look* l : mine) l->unanswered = true;
            continue;
        }
        for (size_t i = 0; i < mine.size() && i < states.size(); ++i) {
            Look& l = *mine[i];
            l.state = states[i];
            if (*l.state != JobState::Waiting || Clock::now() - l.sentAt <= kAskQueueAfter ||
                Clock::now() >= stopAt)
                continue;
            auto [q, added] = queues.try_emplace(l.jobQueue);
            try {
                if (added) q->second = d->queueState(l.jobQueue);
            } catch (const std::exception&) {
                break;  // it stopped answering: its other queues are not asked this look
            }
            l.queue = q->second;
        }
    }
}

// What one look at a job means for its ticket and its printer. With mutex_ held.
void TicketQueue::settleLook(const Look& l, Outcome& out) {
    auto it = find(l.seq);
    if (it == pending_.end() || it->job != l.job) return;
    std::vector<PrinterHealth::Change> changes;
    if (!l.state) {
        // A destination that stops answering with jobs inside is down once the job
        // has had a moment, as a refused ticket makes it.
        if (l.unanswered && Clock::now() - l.sentAt > kAskQueueAfter)
            health_.failed(l.jobQueue, {Fault::Unreachable, ""}, "", changes);
        noteChanges(changes, out);
        return;
    }
    switch (*l.state) {
        case JobState::Completed:
            health_.printed(l.jobQueue, changes);
            if (it->spooled && Clock::now() - l.sentAt <= kQuickJob)
                quick_.insert(lowerAscii(l.jobQueue));
            else
                quick_.erase(lowerAscii(l.jobQueue));
            if (it->held) heldTables_[it->queueKey] += ", " + std::to_string(it->ticket.mesa);
            out.ended.push_back(l.seq);
            pending_.erase(it);
            break;
        case JobState::Canceled:
            out.lines.push_back(ticketText::canceledThere(it->ticket));
            out.ended.push_back(l.seq);
            pending_.erase(it);
            break;
        case JobState::Aborted:
        case JobState::Gone:
            // Never printed: sent again after a pause.
            health_.failed(l.jobQueue, {Fault::JobFailed, ""}, "", changes);
            it->job = 0;
            it->nextTry = Clock::now() + PrinterHealth::backoff(it->failures++);
            break;
        case JobState::Uncertain:
            // Sent, and perhaps printed: sent again marked, once its printer is back or
            // on the backup, so the kitchen checks the earlier copy.
            health_.failed(l.jobQueue,
                           l.queue && !l.queue->reason.empty()
                               ? PrinterHealth::Reason{Fault::Said, l.queue->reason}
                               : PrinterHealth::Reason{Fault::NoAnswer, ""},
                           "", changes);
            it->job = 0;
            it->ticket.reprint = true;
            it->nextTry = Clock::now() + PrinterHealth::backoff(it->failures++);
            break;
        case JobState::Waiting:
            settleWaiting(l, *it, out);
            break;
    }
    noteChanges(changes, out);
}

// A job still waiting: its printer is down when its queue cannot print, or when the
// job has not completed within the time limit; a stuck job on a printer whose backup
// is usable is taken back to go there.
void TicketQueue::settleWaiting(const Look& l, Pending& p, Outcome& out) {
    if (!l.queue) return;
    const QueueState& q = *l.queue;
    const auto now = Clock::now();
    std::vector<PrinterHealth::Change> changes;
    if (!q.exists || q.stopped || !q.accepting) {
        health_.failed(l.jobQueue, {Fault::Said, q.reason}, ticketText::queueDetail(q.message),
                       changes);
        p.sentAt = now;  // its time limit counts from when its queue can print again
    } else if (now - l.sentAt > printLimit()) {
        health_.failed(l.jobQueue,
                       q.reason.empty() ? PrinterHealth::Reason{Fault::NoAnswer, ""}
                                        : PrinterHealth::Reason{Fault::Said, q.reason},
                       "", changes);
    } else {
        return;
    }
    noteChanges(changes, out);
    const bool onOwn = lowerAscii(l.jobQueue) == p.queueKey;
    if (onOwn && health_.usable(health_.backupOf(p.ticket.printer))) {
        out.takeBack.emplace_back(l.seq, l.job);
        health_.probeLater(p.ticket.printer);
    }
}

// Every job still in the queue of a printer whose job is taken back goes with it, so
// its tickets reach the backup in their order.
void TicketQueue::takeBackQueues(Outcome& out) {
    std::set<std::string> stuck;
    for (const auto& t : out.takeBack)
        if (auto it = find(t.first); it != pending_.end()) stuck.insert(it->queueKey);
    for (const auto& p : pending_) {
        if (!p.job || lowerAscii(p.jobQueue) != p.queueKey || !stuck.count(p.queueKey)) continue;
        if (std::none_of(out.takeBack.begin(), out.takeBack.end(),
                         [&p](const auto& t) { return t.first == p.seq; }))
            out.takeBack.emplace_back(p.seq, p.job);
    }
}

// One line per printer once every ticket that waited behind its failure has printed.
void TicketQueue::noteHeldPrinted(Outcome& out) {
    for (auto it = heldTables_.begin(); it != heldTables_.end();) {
        const std::string& key = it->first;
        if (std::any_of(pending_.begin(), pending_.end(),
                        [&](const Pending& p) { return p.held && p.queueKey == key; })) {
            ++it;
            continue;
        }
        out.lines.push_back(ticketText::printedAfterWait(queueNames_[key], it->second.substr(2)));
        it = heldTables_.erase(it);
    }
}

// Logs, ends and takes back what a look decided, without the lock.
void TicketQueue::carryOut(std::unique_lock<std::mutex>& lock, Outcome& out) {
    lock.unlock();
    logAll(out.lines);
    keepHealth(out.health);
    endTickets(out.ended);
    std::vector<uint64_t> taken;
    for (auto [seq, job] : out.takeBack)
        if (takeBackJob(seq, job)) taken.push_back(seq);
    lock.lock();
    for (uint64_t seq : taken) {
        auto it = find(seq);
        if (it == pending_.end()) continue;
        it->job = 0;
        it->nextTry = Clock::now();
    }
    if (!out.ended.empty() || !taken.empty()) wake_.notify_all();
}

// Cancels a stuck job so its ticket can go elsewhere; false when it stays where it is
// (followed there, and tried again). Without the lock.
bool TicketQueue::takeBackJob(uint64_t seq, int32_t job) {
    std::string jobQueue;
    {
        std::lock_guard relock(mutex_);
        if (auto it = find(seq); it != pending_.end()) jobQueue = it->jobQueue;
    }
    Destination* d = destinationOf(jobQueue);
    if (!d) return false;
    try {
        // Recorded before the cancel, so that a crash in between leaves no record of a
        // canceled job that a start would take for a person's cancel: it finds the job
        // by its mark instead (still waiting: followed; canceled: sent again).
        journal_.job(seq, {"", 0});
    } catch (const std::exception& e) {
        logError(ticketText::printingError(e.what()));
        return false;
    }
    try {
        d->cancel(job);
        return true;
    } catch (const std::exception&) {
        try {
            journal_.job(seq, {jobQueue, job});
        } catch (const std::exception&) {
            // a start finds it by its mark
        }
        return false;
    }
}

std::vector<MarkedJob> TicketQueue::markedJobs() {
    std::vector<MarkedJob> found;
    for (Destination* d : services_.router.all()) {
        auto jobs = d->markedJobs();
        found.insert(found.end(), jobs.begin(), jobs.end());
    }
    return found;
}

// The tickets found at start, looked for at their destinations by their marks: a job
// of one that completed ends it (it printed before the stop), one still waiting is
// followed (any other waiting one is taken back, so it prints once), and with none the
// job the journal recorded is followed as before (a canceled one respected, an aborted
// or unknown one sent again); a ticket with no job at all is sent. A canceled job
// found only by its mark was taken back by this program just before a crash: not a
// person's cancel. While a destination cannot say, nothing of theirs goes.
void TicketQueue::lookUp(std::unique_lock<std::mutex>& lock) {
    std::set<std::string> queues;
    for (const auto& p : pending_)
        if (p.lookup) queues.insert(p.ticket.printer);
    lock.unlock();
    std::vector<MarkedJob> found;
    std::string error;
    try {
        found = markedJobs();
    } catch (const std::exception& e) {
        error = e.what()[0] ? e.what() : ticketText::unknownError();
    }
    std::set<std::string> printers;  // of those queues, the printers
    for (const auto& q : queues)
        if (Destination* d = destinationOf(q); d && d->printer()) printers.insert(lowerAscii(q));
    lock.lock();
    Outcome out;
    std::vector<std::pair<uint64_t, TicketJournal::JobRef>> records;
    std::vector<std::pair<std::string, int32_t>> extra;  // waiting jobs beyond the one followed
    if (!error.empty())
        lookUpFailed(printers, error, out);
    else
        matchMarks(found, out, records, extra);
    noteHeldPrinted(out);
    lock.unlock();
    logAll(out.lines);
    keepHealth(out.health);
    for (const auto& [seq, ref] : records) {
        try {
            journal_.job(seq, ref);
        } catch (const std::exception& e) {
            logError(ticketText::printingError(e.what()));
        }
    }
    for (const auto& [queue, job] : extra) {
        try {
            if (Destination* d = destinationOf(queue)) d->cancel(job);
        } catch (const std::exception&) {
            // one more copy may print; nothing else can be done about it here
        }
    }
    endTickets(out.ended);
    lock.lock();
    lastFollow_ = {};
}

// Their printers are down as long as the destination cannot tell (one line each), and
// every ticket waiting for them is held (each is named once they have printed).
void TicketQueue::lookUpFailed(const std::set<std::string>& printers, const std::string& error,
                               Outcome& out) {
    nextLookup_ = Clock::now() + kLookupRetry;
    std::vector<PrinterHealth::Change> changes;
    std::set<std::string> told;
    for (auto& p : pending_) {
        if (!printers.count(p.queueKey)) continue;
        p.held = true;
        if (p.lookup && told.insert(p.queueKey).second)
            health_.failed(p.ticket.printer, {Fault::Unreachable, ""},
                           ticketText::errorDetail(error), changes);
    }
    noteChanges(changes, out);
}

// A ticket whose job is found completed: it printed before a stop, or the spooler took
// it and lost only its answer (its printer then printed it just now).
void TicketQueue::endFound(const Pending& p, const std::string& printedOn, bool lostAnswer,
                           Outcome& out) {
    if (lostAnswer) {
        std::vector<PrinterHealth::Change> changes;
        health_.printed(printedOn, changes);
        noteChanges(changes, out);
        out.lines.push_back(ticketText::takenDespiteError(p.ticket));
    } else {
        health_.printedEarlier(printedOn);
        out.lines.push_back(ticketText::printedBeforeStop(p.ticket));
    }
    if (p.held) heldTables_[p.queueKey] += ", " + std::to_string(p.ticket.mesa);
    out.ended.push_back(p.seq);
}

void TicketQueue::matchMarks(const std::vector<MarkedJob>& found, Outcome& out,
                             std::vector<std::pair<uint64_t, TicketJournal::JobRef>>& records,
                             std::vector<std::pair<std::string, int32_t>>& extra) {
    std::map<std::string, std::vector<const MarkedJob*>> byMark;
    for (const auto& j : found) byMark[j.mark].push_back(&j);
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = *it;
        auto jobs = p.lookup ? byMark.find(markOf(p)) : byMark.end();
        p.lookup = false;
        const bool lostAnswer = std::exchange(p.lostAnswer, false);
        if (jobs == byMark.end()) {
            ++it;
            continue;
        }
        const MarkedJob *completed = nullptr, *waiting = nullptr;
        for (const auto* j : jobs->second) {
            if (j->state == JobState::Completed) completed = j;
            if (j->state != JobState::Waiting) continue;
            if (waiting)
                extra.emplace_back(waiting->id < j->id ? waiting->queue : j->queue,
                                   std::min(waiting->id, j->id));
            if (!waiting || j->id > waiting->id) waiting = j;
        }
        if (completed) {
            if (waiting) extra.emplace_back(waiting->queue, waiting->id);
            endFound(p, completed->queue.empty() ? p.ticket.printer : completed->queue, lostAnswer,
                     out);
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
}

bool TicketQueue::sendNext(std::unique_lock<std::mutex>& lock, Clock::time_point& wakeAt) {
    const auto now = Clock::now();
    std::map<std::string, size_t> inSpooler;  // by the job's queue key
    for (const auto& p : pending_)
        if (p.job) ++inSpooler[lowerAscii(p.jobQueue)];
    // The first ticket of each queue that is not at its destination may go when its
    // pause is over; the one that came first of those goes first.
    std::set<std::string> seen;
    for (auto& p : pending_) {
        if (p.job || !seen.insert(p.queueKey).second) continue;
        if (p.lookup) continue;  // not before its destination said whether it has it
        if (p.nextTry > now) {
            wakeAt = std::min(wakeAt, p.nextTry);
            continue;
        }
        // Journaled ahead of its order's commit, which a crash may have prevented.
        if (!p.ticket.orderLines.empty()) return settleFirst(lock, p.seq);
        auto sending = nextFor(p, inSpooler, wakeAt);
        if (!sending) continue;
        if (paced(now, wakeAt)) return false;
        nameNext(p, *sending);
        lastPrint_ = now;
        send(lock, std::move(*sending));
        return true;
    }
    return false;
}

// The tickets of its queue behind the one sent that will likely go next (none past one
// that waits for something first).
void TicketQueue::nameNext(const Pending& p, Sending& s) {
    for (auto it = find(p.seq); it != pending_.end() && s.next.size() < kAhead; ++it) {
        if (it->seq == p.seq || it->queueKey != p.queueKey) continue;
        if (it->job || it->lookup || !it->ticket.orderLines.empty()) break;
        s.next.push_back(it->ticket);
        s.next.back().mark = markOf(*it);
    }
}

// Where the first waiting ticket of its queue goes now (PrinterHealth says: its own
// printer or the backup), or nothing while it waits.
std::optional<TicketQueue::Sending> TicketQueue::nextFor(
    Pending& p, const std::map<std::string, size_t>& inSpooler, Clock::time_point& wakeAt) {
    auto count = [&inSpooler](const std::string& key) {
        auto it = inSpooler.find(key);
        return it == inSpooler.end() ? size_t{0} : it->second;
    };
    const std::string& own = p.ticket.printer;
    std::string target = health_.target(own);
    const bool toBackup = lowerAscii(target) != p.queueKey;
    // To the backup only once the earlier ones are taken back; a printer that is down
    // is tried one ticket at a time, when its retry is due.
    if (count(p.queueKey) > 0 && (toBackup || health_.down(own))) return std::nullopt;
    if (!toBackup && health_.down(own)) {
        auto retry = health_.state(own).retryAt;
        if (retry && *retry > Clock::now()) {
            wakeAt = std::min(wakeAt, *retry);
            return std::nullopt;
        }
    }
    const bool quick = quick_.count(lowerAscii(target)) && !health_.down(target);
    if (count(lowerAscii(target)) >= (quick ? kInFlightQuick : kInFlight)) return std::nullopt;
    KitchenTicket ticket = p.ticket;
    ticket.mark = markOf(p);
    return Sending{p.seq, std::move(ticket), p.shown, target, toBackup ? own : "", {}};
}

// While orders are arriving, one ticket per kPace: the waiters' calls get the machine.
// Not while a bill waits, nor when stopping, nor once the oldest ticket has waited
// kPacedAtMost.
bool TicketQueue::paced(Clock::time_point now, Clock::time_point& wakeAt) const {
    if (!jobs_.empty() || stopping_ || now - lastArrival_ >= kQuiet || now - lastPrint_ >= kPace ||
        nowMs() - pending_.front().ticket.createdMs >= kPacedAtMost.count())
        return false;
    wakeAt = std::min(wakeAt, std::min(lastArrival_ + kQuiet, lastPrint_ + kPace));
    return true;
}

bool TicketQueue::settleFirst(std::unique_lock<std::mutex>& lock, uint64_t seq) {
    bool settled = settleNow(lock);
    if (auto it = find(seq); !settled && it != pending_.end()) it->nextTry = nextSettle_;
    return true;
}

// settle on the printing thread; false when the database cannot tell yet (asked again
// after kSettleRetry).
bool TicketQueue::settleNow(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    bool settled = true;
    try {
        settle();
    } catch (const std::exception&) {
        settled = false;
    }
    lock.lock();
    if (!settled) nextSettle_ = Clock::now() + kSettleRetry;
    return settled;
}

// Hands one ticket to its target's destination (without the lock) and records what
// came of it.
void TicketQueue::send(std::unique_lock<std::mutex>& lock, Sending s) {
    if (health_.down(s.target)) health_.tried(s.target);
    lock.unlock();
    Destination* d = destinationOf(s.target);
    std::string error;
    bool undecided = false;
    int32_t job = 0;
    try {
        if (!s.shown && !offer(s.seq, s.ticket)) throw AppError(ticketText::screensCouldNotKeep());
        if (d)
            for (const auto& next : s.next) d->ahead(next, s.target, s.divertedFrom);
        if (d) job = d->send(s.ticket, s.target, s.divertedFrom);
        if (job) journal_.job(s.seq, {s.target, job});
    } catch (const NotDecidedYet&) {
        undecided = true;
    } catch (const std::exception& e) {
        error = e.what()[0] ? e.what() : ticketText::unknownError();
    }
    std::optional<QueueState> q = !error.empty() && !job ? stateOf(d, s.target) : std::nullopt;
    lock.lock();
    auto it = find(s.seq);
    if (it == pending_.end()) return;
    if (error.empty()) it->shown = true;
    if (undecided) {
        // On the screens already; whether it also prints is asked again, no printer down.
        it->nextTry = Clock::now() + kUndecidedRetry;
        return;
    }
    Outcome out;
    if (job) {
        // At its destination; the journal knows it if the record went to disk.
        it->job = job;
        it->jobQueue = s.target;
        it->spooled = d->keepsQueue();
        it->sentAt = Clock::now();
        if (!s.divertedFrom.empty()) health_.diverted(s.divertedFrom);
        lastFollow_ = Clock::now();
        followStep_ = kFollowFirst;
    } else if (error.empty()) {
        // Only shown, or nothing to follow: done.
        std::vector<PrinterHealth::Change> changes;
        if (d && !d->printer()) {
            shownOnly_.insert(it->queueKey);
            // A state kept from before it was known to be the screens' alone goes.
            if (health_.forget(s.target)) out.health = health_.saved();
        } else {
            health_.printed(s.target, changes);
        }
        noteChanges(changes, out);
        pending_.erase(it);
        out.ended.push_back(s.seq);
    } else {
        sendFailed(*it, s, error, q, out);
    }
    carryOut(lock, out);
}

// The queue's state as its destination tells it; none when it does not answer (that is
// the reason then).
std::optional<QueueState> TicketQueue::stateOf(Destination* d, const std::string& queue) {
    try {
        if (d) return d->queueState(queue);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A refused ticket: its target is down, and the ticket goes again once PrinterHealth
// says (at once to a usable backup) and its destination said it has no job of it.
void TicketQueue::sendFailed(Pending& p, const Sending& s, const std::string& error,
                             const std::optional<QueueState>& q, Outcome& out) {
    std::vector<PrinterHealth::Change> changes;
    health_.failed(s.target,
                   q && !q->reason.empty() ? PrinterHealth::Reason{Fault::Said, q->reason}
                                           : PrinterHealth::Reason{Fault::Unreachable, ""},
                   ticketText::errorDetail(error), changes);
    noteChanges(changes, out);
    for (auto& other : pending_)
        if (other.queueKey == p.queueKey) other.held = true;
    p.failures++;
    p.nextTry = Clock::now();
    // A destination that keeps jobs may have taken this one and lost only its answer:
    // it is looked for by its mark before it goes again, so it never prints twice.
    if (Destination* d = destinationOf(s.target); d && d->printer()) {
        p.lookup = true;
        p.lostAnswer = true;
    }
}

void TicketQueue::runJob(std::unique_lock<std::mutex>& lock, std::deque<Job>::iterator ready) {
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
}

TicketQueue::Clock::time_point TicketQueue::wakeTime(Clock::time_point now,
                                                     Clock::time_point wakeAt,
                                                     std::chrono::milliseconds followEvery) const {
    auto any = [this](auto pred) { return std::any_of(pending_.begin(), pending_.end(), pred); };
    if (any([](const Pending& p) { return p.job; }))
        wakeAt = std::min(wakeAt, lastFollow_ + followEvery);
    if (any([](const Pending& p) { return p.lookup; })) wakeAt = std::min(wakeAt, nextLookup_);
    if (unsettled_) wakeAt = std::min(wakeAt, nextSettle_);
    // A printer or backup due to be tried again (one already due waits for a look).
    if (auto retry = health_.nextRetry(); retry && *retry > now && !pending_.empty())
        wakeAt = std::min(wakeAt, *retry);
    if (stopping_) wakeAt = std::min(wakeAt, drainUntil_);
    return wakeAt;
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
        // A crash's undecided tickets are decided first, from the database alone: the
        // screens get the stored ones at once, even while the spooler cannot answer.
        if (unsettled_ && now >= nextSettle_) {
            settleNow(lock);
            continue;
        }
        if (now >= nextLookup_ && std::any_of(pending_.begin(), pending_.end(),
                                              [](const Pending& p) { return p.lookup; })) {
            lookUp(lock);
            // Those now known at their destination are past their age limit first.
            lastExpiryCheck_ = {};
            continue;
        }
        const auto followEvery = std::min(
            followStep_, now - lastArrival_ < std::chrono::seconds(1) ? kFollowBusy : kFollow);
        // Tickets go while their queues take more (a look waits kFollowFirst after the
        // last send, so one look sees several done).
        if (now - lastFollow_ >= followEvery) {
            lastFollow_ = now;
            followStep_ = std::min(followStep_ * 2, kFollowBusy);
            follow(lock);
            now = Clock::now();
        }
        // A job (the bill) goes once its queue's earlier tickets are at their destination.
        auto ready = std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& j) {
            return std::none_of(pending_.begin(), pending_.end(), [&j](const Pending& p) {
                return p.queueKey == j.queueKey && p.seq <= j.order && !p.job;
            });
        });
        if (ready != jobs_.end()) {
            runJob(lock, ready);
            continue;
        }
        auto wakeAt = now + std::chrono::seconds(30);
        if (sendNext(lock, wakeAt)) continue;
        sleepingUntil_ = wakeTime(now, wakeAt, followEvery);
        wake_.wait_until(lock, sleepingUntil_);
        sleepingUntil_ = {};
    }
    // Nothing runs any more: a job still waiting gets the reason.
    for (auto& job : jobs_)
        job.done->set_exception(std::make_exception_ptr(AppError(ticketText::stopping())));
    jobs_.clear();
}

}  // namespace tms
