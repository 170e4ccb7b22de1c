#include "printing/DirectPrinter.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "base/Errors.h"
#include "base/Text.h"

namespace tms {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string conditionText(PrinterCondition c) {
    switch (c) {
        case PrinterCondition::Ok:
            return "imprimindo normalmente";
        case PrinterCondition::NearEnd:
            return "papel acabando";
        case PrinterCondition::PaperOut:
            return "sem papel";
        case PrinterCondition::CoverOpen:
            return "tampa aberta";
        case PrinterCondition::Error:
            return "erro da impressora";
        case PrinterCondition::Off:
            return "desligada ou sem resposta";
        case PrinterCondition::Busy:
            return "ocupada";
        case PrinterCondition::Unknown:
            break;
    }
    return "";
}

bool conditionPrints(PrinterCondition c) {
    return c == PrinterCondition::Ok || c == PrinterCondition::NearEnd;
}

PrinterCondition conditionOf(unsigned char printer, unsigned char offline, unsigned char paper) {
    if (offline & 0x04) return PrinterCondition::CoverOpen;
    if ((offline & 0x20) || (paper & 0x60) == 0x60) return PrinterCondition::PaperOut;
    if ((offline & 0x40) || (printer & 0x08)) return PrinterCondition::Error;
    if (paper & 0x0c) return PrinterCondition::NearEnd;
    return PrinterCondition::Ok;
}

namespace {
// One connection to a printer: a socket or the device, non-blocking, every wait
// bounded and cut short by `stop`.
class Link {
  public:
    Link(const PrinterAddress& a, const std::atomic<bool>& stop) : stop_(stop) {
        fd_ = a.device.empty()
                  ? connectTo(a)
                  : ::open(a.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    bool open() const { return fd_ >= 0; }

    bool write(const char* data, size_t size, Clock::time_point until) {
        while (size > 0) {
            if (!wait(POLLOUT, until)) return false;
            ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data, size);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // The next byte, or -1 at the time limit, -2 when the printer hung up.
    int read(Clock::time_point until) {
        if (at_ < got_.size()) return static_cast<unsigned char>(got_[at_++]);
        got_.clear();
        at_ = 0;
        for (;;) {
            if (!wait(POLLIN, until)) return closed_ ? -2 : -1;
            char buf[256];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                closed_ = true;
                return -2;
            }
            got_.assign(buf, static_cast<size_t>(n));
            return static_cast<unsigned char>(got_[at_++]);
        }
    }

  private:
    bool wait(short events, Clock::time_point until) {
        for (;;) {
            if (fd_ < 0 || closed_ || stop_) return false;
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
            if (r > 0 && (p.revents & events)) return true;
            if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                closed_ = true;
                return false;
            }
        }
    }
    static addrinfo* resolve(const PrinterAddress& a);
    int connectTo(const PrinterAddress& a);

    const std::atomic<bool>& stop_;
    int fd_ = -1;
    bool closed_ = false;
    std::string got_;
    size_t at_ = 0;
};

// The name looked up on a thread of its own, so a name server that does not answer
// holds the printer's thread no longer than kConnect.
addrinfo* Link::resolve(const PrinterAddress& a) {
    auto looked = std::make_shared<std::promise<addrinfo*>>();
    auto result = looked->get_future();
    std::thread([looked, host = a.host, port = std::to_string(a.port)] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* out = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &out) != 0) out = nullptr;
        looked->set_value(out);
    }).detach();
    if (result.wait_for(DirectPrinters::kConnect) != std::future_status::ready) return nullptr;
    return result.get();  // a late answer is freed by nobody: rare, and small
}

int Link::connectTo(const PrinterAddress& a) {
    addrinfo* found = resolve(a);
    if (!found) return -1;
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok =
        fd >= 0 && (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    ::freeaddrinfo(found);
    if (ok) {
        pollfd p{fd, POLLOUT, 0};
        auto until = Clock::now() + DirectPrinters::kConnect;
        int r = 0;
        while (!stop_ && (r = ::poll(&p, 1, 100)) == 0 && Clock::now() < until) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        ok = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

constexpr char kAsk[] = {'\x10', '\x04', 1, '\x10', '\x04', 2, '\x10', '\x04', 4};

// The GS ( H fn 48 command with a four-digit process id.
QByteArray confirmCommand(const std::string& tag) {
    QByteArray c("\x1d\x28\x48\x06\x00\x30\x30", 7);
    c.append(tag.data(), 4);
    return c;
}
}  // namespace

// One printer: its jobs in order and its thread.
class DirectPrinters::Printer {
  public:
    Printer(DirectPrinters::Services& s, std::string name) : s_(s), name_(std::move(name)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Printer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void add(int32_t id, QByteArray data);
    JobState state(int32_t id);
    void cancel(int32_t id);
    QueueState queueState();
    PrinterCondition condition() {
        std::lock_guard lock(mutex_);
        watched_ = Clock::now();
        return condition_;
    }
    std::optional<bool> confirms() {
        std::lock_guard lock(mutex_);
        return confirms_;
    }
    // As last seen, without asking for a closer look (the status page reads it).
    PrinterCondition seen() {
        std::lock_guard lock(mutex_);
        return condition_;
    }

  private:
    struct Job {
        QByteArray data;
        bool released = false, sending = false;
        JobState state = JobState::Waiting;
        Clock::time_point doneAt;
    };
    // What one connection found: the condition, and for a ticket how it ended.
    struct Outcome {
        PrinterCondition condition = PrinterCondition::Unknown;
        std::optional<JobState> job;  // none: the ticket did not go out
        bool confirmed = false;       // its own id came back
    };
    void run();
    Outcome talk(const QByteArray* data, int32_t id);
    // tag: the id of a ticket sent on this link, whose confirmation may come in between.
    std::optional<PrinterCondition> ask(Link& link, Clock::time_point until, const std::string* tag,
                                        bool& confirmed);
    JobState confirm(Link& link, const std::string& tag, Outcome& out);
    void note(const Outcome& out, int32_t id);

    DirectPrinters::Services& s_;
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int32_t> order_;  // jobs not yet sent, in order
    std::map<int32_t, Job> jobs_;
    PrinterCondition condition_ = PrinterCondition::Unknown;
    std::optional<bool> confirms_;
    Clock::time_point watched_, nextLook_, retryAt_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void DirectPrinters::Printer::add(int32_t id, QByteArray data) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto it = jobs_.begin(); it != jobs_.end();)  // done ones are kept a while
        it = it->second.state != JobState::Waiting &&
                     now - it->second.doneAt > std::chrono::minutes(10)
                 ? jobs_.erase(it)
                 : std::next(it);
    jobs_[id].data = std::move(data);
    order_.push_back(id);
    watched_ = now;
}

JobState DirectPrinters::Printer::state(int32_t id) {
    std::lock_guard lock(mutex_);
    watched_ = Clock::now();
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return JobState::Uncertain;
    if (!it->second.released) {
        it->second.released = true;
        wake_.notify_all();
    }
    return it->second.state;
}

void DirectPrinters::Printer::cancel(int32_t id) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.state != JobState::Waiting) return;
    if (it->second.sending)
        throw AppError("Impressora \"" + name_ + "\": o ticket já foi enviado à impressora.");
    it->second.state = JobState::Canceled;
    it->second.doneAt = Clock::now();
    order_.erase(std::find(order_.begin(), order_.end(), id));
}

QueueState DirectPrinters::Printer::queueState() {
    std::lock_guard lock(mutex_);
    if (Clock::now() - watched_ > kWatched) nextLook_ = Clock::now();  // look sooner
    watched_ = Clock::now();
    wake_.notify_all();
    QueueState q;
    q.stopped = condition_ != PrinterCondition::Unknown && !conditionPrints(condition_);
    if (q.stopped) q.reason = conditionText(condition_);
    q.message = conditionText(condition_);
    if (confirms_ == false) q.message += ", sem confirmação de impressão";
    return q;
}

void DirectPrinters::Printer::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        auto now = Clock::now();
        const bool ready = !order_.empty() && jobs_[order_.front()].released;
        int32_t next = ready && now >= retryAt_ ? order_.front() : 0;
        if (!next && now < nextLook_) {
            wake_.wait_until(lock, ready ? std::min(nextLook_, retryAt_) : nextLook_);
            continue;
        }
        QByteArray data;
        if (next) {
            jobs_[next].sending = true;
            data = jobs_[next].data;
        }
        lock.unlock();
        Outcome out = talk(next ? &data : nullptr, next);
        lock.lock();
        note(out, next);
        bool watched = !order_.empty() || Clock::now() - watched_ < kWatched;
        nextLook_ = Clock::now() + (watched ? kBusyPoll : kIdlePoll);
        // A ticket that could not go out is tried again at the next look.
        if (next && !out.job) retryAt_ = nextLook_;
    }
}

// Records what a connection found (a log line when the condition changed).
void DirectPrinters::Printer::note(const Outcome& out, int32_t id) {
    std::string line;
    if (out.condition != condition_ && out.condition != PrinterCondition::Unknown)
        line = "Impressora \"" + name_ + "\": " + conditionText(out.condition) + ".";
    if (out.condition != PrinterCondition::Unknown) condition_ = out.condition;
    if (out.confirmed) confirms_ = true;
    if (out.job && *out.job == JobState::Completed && !out.confirmed && confirms_ != false) {
        confirms_ = false;
        line += (line.empty() ? "" : " ") + ("Impressora \"" + name_ +
                                             "\": sem confirmação de impressão (GS ( H); um "
                                             "ticket conta como impresso quando o estado depois "
                                             "dele é bom.");
    }
    if (id) {
        auto& job = jobs_[id];
        job.sending = false;
        if (out.job) {
            job.state = *out.job;
            job.doneAt = Clock::now();
            order_.erase(std::find(order_.begin(), order_.end(), id));
        }
    }
    if (!line.empty() && s_.log) s_.log(line);
}

// One connection: the state asked; with a ticket and a printer that prints, the ticket
// sent and its confirmation waited for.
DirectPrinters::Printer::Outcome DirectPrinters::Printer::talk(const QByteArray* data, int32_t id) {
    Outcome out;
    auto address = s_.address(name_);
    if (!address) {
        // No longer a direct printer: a ticket never sent ends here (the queue sends it
        // where its name leads now), so it can never print here later.
        if (data) out.job = JobState::Aborted;
        return out;
    }
    Link link(*address, stop_);
    if (!link.open()) {
        out.condition = PrinterCondition::Off;
        return out;
    }
    bool none = false;
    auto c = ask(link, Clock::now() + kAnswer, nullptr, none);
    // It took the connection and said nothing: another program holds it.
    out.condition = c.value_or(PrinterCondition::Busy);
    if (!data || !c || !conditionPrints(*c) || stop_) return out;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(id % 10000));
    std::string tag(digits, 4);
    QByteArray bytes = *data + confirmCommand(tag);
    // From the first byte on, the ticket may print.
    auto limit = s_.confirmLimit ? s_.confirmLimit() : std::chrono::seconds(15);
    if (!link.write(bytes.constData(), static_cast<size_t>(bytes.size()), Clock::now() + limit)) {
        out.job = JobState::Uncertain;
        out.condition = PrinterCondition::Off;
        return out;
    }
    out.job = confirm(link, tag, out);
    return out;
}

// The answers to DLE EOT 1, 2, 4; none when the printer does not give all three in
// time. A confirmation on the way is passed over, and noted when it is the one of `tag`.
std::optional<PrinterCondition> DirectPrinters::Printer::ask(Link& link, Clock::time_point until,
                                                             const std::string* tag,
                                                             bool& confirmed) {
    if (!link.write(kAsk, sizeof kAsk, until)) return std::nullopt;
    unsigned char answers[3];
    for (int got = 0; got < 3;) {
        int b = link.read(until);
        if (b < 0) return std::nullopt;
        if (b == 0x37) {  // 37 22 d1 d2 d3 d4 00
            std::string reply;
            for (int r; reply.size() < 6 && (r = link.read(until)) >= 0;)
                reply += static_cast<char>(r);
            if (tag && reply.size() == 6 && reply[0] == 0x22 && reply.substr(1, 4) == *tag)
                confirmed = true;
            continue;
        }
        if ((b & 0x93) == 0x12) answers[got++] = static_cast<unsigned char>(b);
    }
    return conditionOf(answers[0], answers[1], answers[2]);
}

// Waits for the ticket's id to come back, asking the state every second meanwhile.
JobState DirectPrinters::Printer::confirm(Link& link, const std::string& tag, Outcome& out) {
    const auto sent = Clock::now();
    const milliseconds limit = s_.confirmLimit ? s_.confirmLimit() : std::chrono::seconds(15);
    const auto until = sent + limit;
    // Well within the limit, so that the state after the ticket is asked in time.
    const auto unconfirmedAfter = std::min(kUnconfirmedAfter, limit / 2);
    std::optional<bool> confirms;
    {
        std::lock_guard lock(mutex_);
        confirms = confirms_;
    }
    while (Clock::now() < until && !stop_) {
        auto slice = std::min(until, Clock::now() + milliseconds(1000));
        for (int b; (b = link.read(slice)) >= 0;) {
            if (b != 0x37) continue;
            std::string reply;
            for (int i = 0; i < 6; ++i) {
                int r = link.read(slice);
                if (r < 0) break;
                reply += static_cast<char>(r);
            }
            if (reply.size() == 6 && reply[0] == 0x22 && reply.substr(1, 4) == tag) {
                out.confirmed = true;
                return JobState::Completed;
            }
        }
        auto c = ask(link, std::min(until, Clock::now() + kAnswer), &tag, out.confirmed);
        if (out.confirmed) return JobState::Completed;
        if (!c) break;  // hung up, or silent: whether it printed is not known
        out.condition = *c;
        // A model without GS ( H: on paper once its state after the ticket is good.
        // Recognised after a first ticket: then at once.
        if (confirms != true && conditionPrints(*c) &&
            (confirms == false || Clock::now() - sent >= unconfirmedAfter))
            return JobState::Completed;
    }
    if (out.condition == PrinterCondition::Ok) out.condition = PrinterCondition::Unknown;
    return JobState::Uncertain;
}

DirectPrinters::DirectPrinters(Services services) : services_(std::move(services)) {
    // Numbers no earlier run is likely to have given, so that a job of a run before a
    // crash is never taken for one of this run.
    std::random_device random;
    nextId_ = static_cast<int32_t>(random() % (1u << 30)) + 1;
}

DirectPrinters::~DirectPrinters() = default;

void DirectPrinters::watch(const std::vector<std::string>& queues) {
    for (const auto& q : queues)
        if (takes(q)) printerOf(q);
}

bool DirectPrinters::takes(const std::string& queue) const {
    return services_.address && services_.address(queue).has_value();
}

DirectPrinters::Printer& DirectPrinters::printerOf(const std::string& queue) {
    std::lock_guard lock(mutex_);
    auto& p = printers_[lowerAscii(trim(queue))];
    if (!p) p = std::make_unique<Printer>(services_, trim(queue));
    return *p;
}

DirectPrinters::Printer* DirectPrinters::owner(int32_t job) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(job);
    return it == owners_.end() ? nullptr : it->second;
}

int32_t DirectPrinters::send(const KitchenTicket& ticket, const std::string& queue,
                             const std::string& divertedFrom) {
    return submit(queue, services_.render(ticket, queue, divertedFrom).data);
}

int32_t DirectPrinters::submit(const std::string& queue, const QByteArray& escpos) {
    Printer& p = printerOf(queue);
    int32_t id = nextId_++;
    if (nextId_ >= (1 << 30)) nextId_ = 1;
    {
        std::lock_guard lock(mutex_);
        owners_[id] = &p;
    }
    p.add(id, escpos);
    return id;
}

JobState DirectPrinters::jobState(int32_t job) {
    Printer* p = owner(job);
    return p ? p->state(job) : JobState::Uncertain;
}

QueueState DirectPrinters::queueState(const std::string& queue) {
    return printerOf(queue).queueState();
}

void DirectPrinters::cancel(int32_t job) {
    if (Printer* p = owner(job)) p->cancel(job);
}

PrinterCondition DirectPrinters::condition(const std::string& queue) {
    return printerOf(queue).condition();
}

std::optional<bool> DirectPrinters::confirms(const std::string& queue) {
    return printerOf(queue).confirms();
}

std::vector<std::string> DirectPrinters::notes(const std::string& queue) {
    Printer* p = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = printers_.find(lowerAscii(trim(queue)));
        if (it != printers_.end()) p = it->second.get();
    }
    std::vector<std::string> out;
    if (!p || !takes(queue)) return out;
    // Seen by its own look while no ticket of it told the queue (papel acabando, or an
    // idle printer out of paper).
    if (auto c = p->seen(); c != PrinterCondition::Ok && c != PrinterCondition::Unknown)
        out.push_back(conditionText(c));
    if (p->confirms() == false) out.push_back("sem confirmação de impressão");
    return out;
}

}  // namespace tms
