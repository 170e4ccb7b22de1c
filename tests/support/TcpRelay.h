#pragma once
// A TCP relay on a free local port to a target port: what goes through it sees the
// target go away (stop: the relay closes its listener and every relayed connection)
// and come back (start), without touching the target itself; or an answer lost on the
// way back after the target did what it was asked (loseAnswer).
#include <memory>
#include <string>

namespace tms::test {

class TcpRelay {
  public:
    // Listens on 127.0.0.1 at a free port and relays to 127.0.0.1:targetPort.
    explicit TcpRelay(unsigned short targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    unsigned short port() const;
    // Closes the listener and the connections relayed so far; returns once they are.
    void stop();
    // Listens again on the same port.
    void start();
    // The next connection whose request starts with `requestStart` reaches the target
    // whole, but the target's answer is dropped (an HTTP "100 Continue" excepted) and
    // the connection closed as it begins: the target took the request and its answer
    // was lost, as a busy server's answer is. `thenStop`: the relay stops at that moment
    // too (the target out of reach until start).
    void loseAnswer(const std::string& requestStart, bool thenStop = false);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tms::test
