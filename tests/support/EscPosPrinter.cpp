/*
 * Emulates an ESC/POS receipt printer on a loopback TCP port or on a pseudo-terminal, with one
 * background thread serving the connection. Incoming bytes gather in partial_, are cut into whole
 * commands and queue in buffer_; while the printer can print, they move on into ticket_, and a
 * paper cut turns that into one decoded entry in paper_. Status requests skip the queue and are
 * answered at once. Test threads change the printer's state under mutex_ and then write to a pipe,
 * so that the thread leaves poll() and acts on the change.
 */
#include "support/EscPosPrinter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "EscPosDecode.h"

namespace tms::test {

namespace {
// Low byte first: 2c 01 gives 0x2c + 0x01 * 256 = 300. The casts keep bytes from 0x80 up from
// turning negative. The caller must have checked that at + 1 is inside `b`.
int u16(const QByteArray& b, qsizetype at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// The length of the whole command at the start of `b`, 0 while it is not whole yet.
qsizetype commandLength(const QByteArray& b) {
    auto need = [&b](qsizetype n) { return b.size() >= n ? n : 0; };
    // Even a plain character waits here until a second byte follows it.
    if (b.size() < 2) return 0;
    const char c = b[0], d = b[1];
    if (c == '\x10' && d == '\x04') return need(3);  // DLE EOT n
    if (c == '\x1b' && d == '@') return 2;
    if (c == '\x1b' && d == 'd') return need(3);
    if (c == '\x1d' && d == 'a') return need(3);
    if (c == '\x1d' && d == 'V') {
        if (b.size() < 3) return 0;
        return b[2] == 'A' || b[2] == 'B' ? need(4) : 3;
    }
    if (c == '\x1d' && d == 'v') {
        if (b.size() < 8) return 0;
        // An 8-byte header, then width in bytes times rows: 48 by 100 makes 8 + 4800 = 4808. The
        // product is taken in qsizetype because two 16-bit factors can overflow an int.
        return need(8 + qsizetype{u16(b, 4)} * u16(b, 6));
    }
    if (c == '\x1d' && d == '(') {
        if (b.size() < 5) return 0;
        // The length field counts what follows the first 5 bytes: 06 00 makes a command of 11.
        return need(5 + qsizetype{u16(b, 3)});
    }
    return 1;  // not understood: printed as it came (the decoder reports it)
}

void writeAll(int fd, const char* data, size_t size) {
    if (fd < 0) return;  // nobody connected: the answer is lost
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a plain send would raise SIGPIPE
        // and could end the test process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);  // the device
        if (n <= 0) return;  // the other side went: nothing to answer to
        data += n;
        size -= static_cast<size_t>(n);
    }
}
}  // namespace

EscPosPrinter::EscPosPrinter(bool confirms) : confirms_(confirms) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("printer emulator: no pipe");
    // Both pipe ends are non-blocking: the loops that drain it stop when it is empty, and wake()
    // can't stall while its caller holds mutex_.
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    listen();
    // Started last, since the thread uses the pipe and the listener from its first turn.
    thread_ = std::thread([this] { serve(); });
}

EscPosPrinter::EscPosPrinter(UsbDevice, bool confirms) : confirms_(confirms) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("printer emulator: no pipe");
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::tcgetattr(master_, &raw) != 0)
        throw std::runtime_error("printer emulator: no pseudo-terminal");
    ::cfmakeraw(&raw);  // bytes through untouched, as on a printer's device
    ::tcsetattr(master_, TCSANOW, &raw);
    devicePath_ = ::ptsname(master_);
    thread_ = std::thread([this] { serveDevice(); });
}

void EscPosPrinter::serveDevice() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_) break;
            printBuffer(slaveOpen_ ? master_ : -1);
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}};
        ::poll(fds, 2, 200);
        char buf[65536];
        while (::read(wakeRead_, buf, 64) > 0) {
        }
        // Held through the read and receive(), which needs the lock for the state it changes.
        std::unique_lock lock(mutex_);
        ssize_t n = (fds[1].revents & POLLIN) ? ::read(master_, buf, sizeof buf) : -1;
        if (n > 0) {
            // Counted when the first bytes arrive, not when the device is opened.
            if (!slaveOpen_) ++served_;
            slaveOpen_ = true;
            receive(master_, buf, static_cast<size_t>(n));
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Nobody has the device open: what it would answer is lost.
            slaveOpen_ = false;
            partial_.clear();
            // Released before the sleep so that other threads can get in. The sleep itself keeps
            // the loop from spinning, as poll() returns at once while the hang-up lasts.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

EscPosPrinter::~EscPosPrinter() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake();
    // Joined before the descriptors are closed, because the thread polls them until it sees quit_.
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (master_ >= 0) ::close(master_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void EscPosPrinter::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    // Lets switchOn() bind the same port again while old connections still linger in TIME_WAIT.
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        throw std::runtime_error("printer emulator: cannot listen on 127.0.0.1");
    }
    // Keeps the port actually bound, so a later listen() comes back at the same address.
    port_ = ntohs(addr.sin_port);
}

void EscPosPrinter::wake() {
    char c = 0;
    // The result can be ignored: a full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &c, 1);
}

void EscPosPrinter::setPaper(Paper paper) {
    std::lock_guard lock(mutex_);
    paperState_ = paper;
    wake();
}

void EscPosPrinter::setCoverOpen(bool open) {
    std::lock_guard lock(mutex_);
    coverOpen_ = open;
    wake();
}

void EscPosPrinter::switchOff() {
    std::lock_guard lock(mutex_);
    // Does nothing in device mode, where there is no listener to close.
    if (!on_ || master_ >= 0) return;
    on_ = false;
    // The client descriptor is local to serve(), so its closing is requested by a flag.
    dropClient_ = true;
    partial_.clear();
    buffer_.clear();
    ticket_.clear();
    // Closed here, so that a connection right after this is refused.
    ::close(listener_);
    listener_ = -1;
    wake();
}

void EscPosPrinter::switchOn() {
    std::lock_guard lock(mutex_);
    if (on_ || master_ >= 0) return;
    // Before on_ is set: if this throws, the printer stays off and switchOn() can be tried again.
    listen();
    on_ = true;
    wake();
}

void EscPosPrinter::cutPowerAfterNextTicket() {
    std::lock_guard lock(mutex_);
    cutPowerAfterTicket_ = true;
}

void EscPosPrinter::dropConfirmations(bool drop) {
    std::lock_guard lock(mutex_);
    dropConfirmations_ = drop;
}

std::vector<EscPosPrinter::Printed> EscPosPrinter::paper() const {
    std::lock_guard lock(mutex_);
    return paper_;
}

// `count` is the total printed so far, not the number of new tickets. Returns false if the limit
// passes first.
bool EscPosPrinter::waitPrinted(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return printed_.wait_for(lock, limit, [&] { return paper_.size() >= count; });
}

int EscPosPrinter::served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

int EscPosPrinter::turnedAway() const {
    std::lock_guard lock(mutex_);
    return turnedAway_;
}

// Takes no lock; the caller holds mutex_. The same goes for status(), receive() and printBuffer().
bool EscPosPrinter::printable() const {
    return on_ && !coverOpen_ && paperState_ != Paper::Out;
}

// Builds the one-byte answer to DLE EOT n. With the paper out, n = 4 gives 0x12 | 0x0c | 0x60 =
// 0x7e; an unknown n gets the fixed bits alone.
char EscPosPrinter::status(int n) const {
    int s = 0x12;  // the fixed bits
    switch (n) {
        case 1:
            if (!printable()) s |= 0x08;
            break;
        case 2:
            if (coverOpen_) s |= 0x04;
            if (paperState_ == Paper::Out) s |= 0x20;
            break;
        case 4:
            if (paperState_ != Paper::Ok) s |= 0x0c;
            if (paperState_ == Paper::Out) s |= 0x60;
            break;
        default:
            break;
    }
    return static_cast<char>(s);
}

void EscPosPrinter::serve() {
    int client = -1;
    for (;;) {
        // poll() skips negative descriptors, so a missing client or listener needs no special
        // case.
        pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {-1, POLLIN, 0}, {client, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (quit_) break;
            if (dropClient_ && client >= 0) {
                ::close(client);
                client = fds[2].fd = -1;
            }
            dropClient_ = false;
            fds[1].fd = listener_;
            printBuffer(client);  // paper back: what it kept prints, connected or not
        }
        ::poll(fds, 3, 200);
        if (fds[0].revents & POLLIN) {
            char sink[64];
            while (::read(wakeRead_, sink, sizeof sink) > 0) {
            }
        }
        std::lock_guard lock(mutex_);
        // The lock was free during poll(), so the listener may have been closed or replaced since;
        // events of an old one are ignored.
        if (fds[1].fd >= 0 && fds[1].fd == listener_ && (fds[1].revents & POLLIN)) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && client >= 0) {
                ::close(c);  // one connection at a time
                ++turnedAway_;
            } else if (c >= 0) {
                client = c;
                ++served_;
            }
        }
        // With a drop pending, nothing more is read from this client; the next turn closes it.
        if (client >= 0 && !dropClient_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                receive(client, buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(client);
                client = -1;
                partial_.clear();  // a command cut short by the hang-up is never whole
            }
        }
    }
    if (client >= 0) ::close(client);
}

void EscPosPrinter::receive(int fd, const char* data, size_t size) {
    if (!on_) return;
    partial_.append(data, static_cast<qsizetype>(size));
    qsizetype at = 0;
    for (;;) {
        // A short prefix is enough to recognise a status request and read its n.
        QByteArray rest = partial_.mid(at, 8);
        qsizetype len = commandLength(partial_.mid(at));
        if (len == 0) break;
        if (rest.startsWith("\x10\x04")) {
            char s = status(rest[2]);
            writeAll(fd, &s, 1);  // real-time: whatever the printer is doing
        } else {
            buffer_.push_back(partial_.mid(at, len));
        }
        at += len;
    }
    // The unfinished tail stays for the next call. This comes before printBuffer(), which may
    // clear partial_ itself.
    partial_.remove(0, at);
    printBuffer(fd);
}

void EscPosPrinter::printBuffer(int fd) {
    while (printable() && !buffer_.empty()) {
        QByteArray c = std::move(buffer_.front());
        buffer_.pop_front();
        // Answered only on reaching the head of the queue, so the confirmation means that
        // everything sent before it has been handled. With the cover open or the paper out it
        // waits along with the rest.
        if (c.startsWith("\x1d(H")) {
            // fn 48: 1D 28 48 06 00 30 30 d1 d2 d3 d4, answered 37 22 d1..d4 00.
            if (confirms_ && !dropConfirmations_ && c.size() == 11 && c[5] == '0' && c[6] == '0') {
                QByteArray answer = "\x37\x22" + c.mid(7, 4);
                // Appended on its own because a zero byte inside the literal would end it.
                answer.append('\0');
                writeAll(fd, answer.constData(), static_cast<size_t>(answer.size()));
            }
            continue;
        }
        // Split in two because "a" is a hex digit and would be read as part of the \x1d escape.
        if (c.startsWith("\x1d"
                         "a"))
            continue;  // automatic status back: not used by the server
        ticket_.append(c);
        // A ticket runs up to and including its cut; until then the commands only collect.
        if (!c.startsWith("\x1dV")) continue;
        auto decoded = escpos::decode(ticket_);
        paper_.push_back({decoded.image, decoded.error});
        ticket_.clear();
        printed_.notify_all();
        // Works once. The ticket is already on paper, but a confirmation request queued behind it
        // is lost with the buffer, so the sender never hears that it printed.
        if (cutPowerAfterTicket_) {
            cutPowerAfterTicket_ = false;
            on_ = false;
            dropClient_ = true;
            partial_.clear();
            buffer_.clear();
            ::close(listener_);
            listener_ = -1;
            return;
        }
    }
}

}  // namespace tms::test
