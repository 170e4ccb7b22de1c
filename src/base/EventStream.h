#pragma once
// A live stream of text to one client, as the HTTP host keeps it (a server-sent event
// stream): what shows a live state pushes its events here without knowing the socket.
#include <memory>
#include <string>

namespace tms {

// push never blocks: the text (whole events) is written in order, after what was
// pushed before; once the client has gone, pushes are dropped. Safe to share between
// threads.
class EventStream {
  public:
    virtual ~EventStream() = default;
    virtual void push(std::shared_ptr<const std::string> text) = 0;
};

}  // namespace tms
