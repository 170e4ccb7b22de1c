#pragma once
// A TCP relay on a free local port to a target port: what goes through it sees the
// target go away (stop: the relay closes its listener and every relayed connection)
// and come back (start), without touching the target itself.
#include <memory>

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

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tms::test
