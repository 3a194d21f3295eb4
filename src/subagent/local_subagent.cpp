#include "subagent/local_subagent.hpp"

#include <utility>

namespace pelmox {

LocalSubAgent::LocalSubAgent(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

awaitable<Result<std::string>> LocalSubAgent::run(std::string task) {
  // Operands of co_await are named first: g++ 12 destroys temporaries there twice.
  auto waiting = mutex_.lock();
  AsyncMutex::Guard held = co_await std::move(waiting);
  auto running = agent_->run(std::move(task));
  co_return co_await std::move(running);
}

}  // namespace pelmox
