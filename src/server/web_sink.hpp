#pragma once
// The event sink of a run started from the web client: every agent event goes to every open tab through the
// event bus and into the run's session log.
//
// Thread-safety: the sink may be called from any thread.

#include <memory>
#include <string>

#include "agent/events.hpp"
#include "eventbus/event_bus.hpp"
#include "sessionlog/session_log.hpp"

namespace pelmox {

// For each event: publish to_json(e) (type first) on `bus`, then record it in `log` under `session_id` when there
// is a log.
EventSink make_web_sink(std::shared_ptr<EventBus> bus, std::shared_ptr<SessionLog> log, std::string session_id);

}  // namespace pelmox
