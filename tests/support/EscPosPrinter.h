#pragma once
// A thermal printer on 127.0.0.1 (a free port) that speaks what the server asks of a
// printer it talks to itself: DLE EOT 1/2/3/4 answered at once whatever its state,
// ESC @, GS v 0 raster, ESC d, GS V (the cut ends a ticket on paper), GS ( H fn 48
// answered once everything before it is on paper (unless it is a model without it).
// Like the real ones it serves one connection at a time (another one is accepted and
// closed at once: "ocupada"), keeps what it received while out of paper or with the
// cover open and prints it when it can, and loses it when switched off. What came out
// on paper is kept, decoded. Safe to use from any thread.
#include <QByteArray>
#include <QImage>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tms::test {

class EscPosPrinter {
  public:
    enum class Paper { Ok, NearEnd, Out };
    struct Printed {
        QImage image;       // Format_Mono, index 1 black
        std::string error;  // empty when every command was understood
    };

    // confirms: answers GS ( H. Throws std::runtime_error when it cannot listen.
    explicit EscPosPrinter(bool confirms = true);
    // A USB printer instead: the same protocol on a pseudo-terminal standing in for its
    // /dev/usb/lpN (devicePath), opened and closed by the server at each ticket. It is
    // never switched off (a USB printer without power has no device at all).
    struct UsbDevice {};
    explicit EscPosPrinter(UsbDevice, bool confirms = true);
    std::string devicePath() const { return devicePath_; }
    ~EscPosPrinter();
    EscPosPrinter(const EscPosPrinter&) = delete;
    EscPosPrinter& operator=(const EscPosPrinter&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void setPaper(Paper paper);
    void setCoverOpen(bool open);
    // Switched off: the connection drops, the buffer is lost, connections are refused.
    void switchOff();
    void switchOn();
    // The next ticket comes out on paper, and the power goes before anything after it
    // (its confirmation) is answered.
    void cutPowerAfterNextTicket();
    // Prints as usual but answers no GS ( H while set (an answer lost on the way).
    void dropConfirmations(bool drop);

    // Every ticket on paper so far, in order.
    std::vector<Printed> paper() const;
    // Waits up to `limit` for `count` tickets on paper; whether they are.
    bool waitPrinted(size_t count, std::chrono::milliseconds limit) const;
    // Connections served (not those turned away while busy) and turned away.
    int served() const;
    int turnedAway() const;

  private:
    void listen();
    void serve();
    void serveDevice();
    // Splits what arrived into whole commands; real-time ones are answered at once,
    // the others go to the buffer. With mutex_ held.
    void receive(int fd, const char* data, size_t size);
    void printBuffer(int fd);  // with mutex_ held
    bool printable() const;
    char status(int n) const;
    void wake();

    const bool confirms_;
    int master_ = -1;  // the pseudo-terminal of a USB printer
    std::string devicePath_;
    bool slaveOpen_ = false;
    int listener_ = -1, port_ = 0, wakeRead_ = -1, wakeWrite_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable printed_;
    bool on_ = true, coverOpen_ = false, cutPowerAfterTicket_ = false, quit_ = false;
    bool dropClient_ = false, dropConfirmations_ = false;
    Paper paperState_ = Paper::Ok;
    QByteArray partial_;             // a command not yet whole
    std::deque<QByteArray> buffer_;  // whole commands not yet printed
    QByteArray ticket_;              // the ticket being printed, ESC @ to GS V
    std::vector<Printed> paper_;
    int served_ = 0, turnedAway_ = 0;
    std::thread thread_;
};

}  // namespace tms::test
