#pragma once
// The HTTP service of the app: listens on every local address at the configured
// port and serves each client connection on a thread of its own, with a cap on
// simultaneous connections and read/idle timeouts. Created once at start-up;
// destroying it stops the service after the calls in progress have answered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "service/RestProtocol.h"
#include "service/Sessions.h"

namespace tms {

struct ServiceLimits {
    size_t maxConnections = 256;
    size_t maxBodyBytes = 1 << 20;
    size_t maxHeaderBytes = 64 << 10;
    std::chrono::seconds readTimeout{30};   // one request, once it has started
    std::chrono::seconds idleTimeout{120};  // between requests of a kept-alive connection
};

class TServerContainer1 {
  public:
    // Starts listening on ServidorMobile.Porta (read once, here). Throws AppError
    // with a clear message when the port cannot be opened (for example in use).
    TServerContainer1(ServiceModules& modules, ServiceLimits limits = {});
    // port: listen here instead of the setting (tests; 0 picks a free port).
    TServerContainer1(ServiceModules& modules, unsigned short port, ServiceLimits limits = {});
    ~TServerContainer1();
    TServerContainer1(const TServerContainer1&) = delete;
    TServerContainer1& operator=(const TServerContainer1&) = delete;

    unsigned short port() const { return port_; }
    SessionStore& sessions() { return sessions_; }
    size_t openConnections() const;
    // Stops accepting, lets calls in progress answer, closes every connection.
    void stop();

  private:
    struct Impl;
    // Opens the listener and starts accepting.
    void DataModuleCreate(unsigned short port);

    ServiceLimits limits_;
    SessionStore sessions_;
    RestDispatcher dispatcher_;
    unsigned short port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tms
