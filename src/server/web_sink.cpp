#include "server/web_sink.hpp"

namespace pelmox {

EventSink make_web_sink(std::shared_ptr<EventBus> bus, std::shared_ptr<SessionLog> log, std::string session_id) {
  return [bus = std::move(bus), log = std::move(log), session_id = std::move(session_id)](AgentEvent e) {
    try {
      if (bus) bus->publish(to_json(e));
    } catch (...) {
      // Only allocation can fail here; the event is then not published, and the run goes on.
    }
    if (log) log->record(session_id, e);
  };
}

}  // namespace pelmox
