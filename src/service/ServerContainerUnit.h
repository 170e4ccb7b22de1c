#pragma once
// The HTTP service of the app: listens on every local address at the configured
// port, and at the HTTPS port when one is set (the same answers over TLS 1.2 or
// later). Only clients that the allow-list admits are served (NetworkGuard). Connections wait for
// requests asynchronously on a few I/O threads (an idle or slow client costs a socket and a buffer,
// never a thread); each request that has arrived whole runs on a bounded pool of call threads.
// Created once at start-up; destroying it stops the service after the calls in progress have
// answered. Safe to share between threads.
#include <chrono>
#include <memory>
#include <optional>

#include "service/NetworkGuard.h"
#include "service/RestProtocol.h"
#include "service/Sessions.h"

namespace tms {

struct ServiceLimits {
    // Past this many open connections a new client is answered 503 and closed.
    size_t maxConnections = 10000;
    // Open connections one client address may hold; past it that address is answered
    // 503 and closed while others are served. A phone or a browser opens a handful (a
    // browser at most 6 per server); 256 still serves some forty devices behind one
    // address (an access point that translates addresses), while it takes about forty
    // addresses together to fill maxConnections.
    size_t maxConnectionsPerAddress = 256;
    size_t callThreads = 16;  // calls running at once; further requests queue
    // Threads waiting on sockets; 0: one per two cores. They read and write, and answer
    // only what cannot block (the settings); every other call runs on the call threads.
    // Two of them on two cores mostly wake each other: orders from one waiter were
    // answered 10 % faster with one.
    size_t ioThreads = 0;
    size_t maxBodyBytes = 1 << 20;
    size_t maxHeaderBytes = 64 << 10;
    // One request must arrive whole within this time from its first byte; the answer
    // must be taken by the client within it too.
    std::chrono::seconds readTimeout{30};
    // Time a kept-alive connection may wait for the first byte of its next request.
    std::chrono::seconds idleTimeout{120};
    // A request not taken by a call thread within this time is answered 503 and never
    // runs: its client has given up or soon will, and sends it again (an order stored
    // after that would be stored twice). A request whose client has closed the
    // connection while it waited is not run either.
    std::chrono::milliseconds callWait{5000};
};

class TServerContainer1 {
  public:
    // Starts listening on ServidorMobile.Porta, and on PortaHTTPS when set (read once,
    // here, as the certificate and key). Throws AppError with a clear message when a
    // port cannot be opened (for example in use) or the certificate or key cannot be used.
    TServerContainer1(ServiceModules& modules, ServiceLimits limits = {});
    // port: listen here instead of the setting (tests; 0 picks a free port); httpsPort:
    // HTTPS there (0 picks a free port) with the certificate of the settings, or none.
    TServerContainer1(ServiceModules& modules, unsigned short port, ServiceLimits limits = {},
                      std::optional<unsigned short> httpsPort = std::nullopt);
    ~TServerContainer1();
    TServerContainer1(const TServerContainer1&) = delete;
    TServerContainer1& operator=(const TServerContainer1&) = delete;

    unsigned short port() const { return port_; }
    // The HTTPS port; 0 when there is none.
    unsigned short httpsPort() const { return httpsPort_; }
    SessionStore& sessions() { return sessions_; }
    // The allow-list and the throttle of failed logins. guard().ruleText() is the
    // allow-list in force, as text (for the status page).
    NetworkGuard& guard() { return guard_; }
    // Connections open now (those refused past the cap are not counted).
    size_t openConnections() const;
    // Stops accepting, closes connections waiting for a request, lets calls in
    // progress answer (then closes their connections) and returns when all are gone;
    // logs that the service stopped.
    void stop();

  private:
    struct Impl;
    // Opens the listeners, then starts the I/O and call threads.
    void startListening(unsigned short port, unsigned short httpsPort);

    ServiceModules& modules_;
    ServiceLimits limits_;
    SessionStore sessions_;
    NetworkGuard guard_;
    RestDispatcher dispatcher_;
    unsigned short port_ = 0;
    unsigned short httpsPort_ = 0;
    std::unique_ptr<Impl> impl_;
};

// Raises this process's open-file limit to the hard limit, so that thousands of
// connections can be open. Returns the soft limit in force afterwards.
size_t raiseOpenFileLimit();

}  // namespace tms
