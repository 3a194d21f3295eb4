#pragma once
// Puts a store's changes on disk from the blocking pool, one write at a time: a change starts a write when none
// is running, and changes made while one runs are taken together by the next, which starts as soon as the
// running one ends. So the file is at most one write behind, bursts of changes cost one write, and the latest
// state always wins.
//
// Each change is counted; a write takes the state with the count it covers (both read under the store lock by
// `capture`), so a waiter knows when the change it made is on disk.
//
// Thread-safety: changed() is called under the store lock; written() may be awaited from any coroutine and
// flush() called from any thread, but neither under the store lock (capture takes it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "memory/task_file.hpp"
#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

class StoreWriter {
 public:
  // Takes the store lock, sets `generation` to generation() and returns the state to write.
  using Capture = std::function<TaskFileImage(std::uint64_t& generation)>;
  // Writes an image to its file; a failure is the sink's to report. When `abandon` turns true the sink may stop
  // and leave the file as it was: flush() is about to write a newer state itself.
  using Sink = std::function<Status(const TaskFileImage&, const std::atomic<bool>& abandon)>;
  // Runs a job on the blocking pool, keeping whatever `capture` needs alive until it ends.
  using Launch = std::function<void(std::function<void()> job)>;

  StoreWriter(Capture capture, Sink sink, Launch launch);
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // A change was made (under the store lock).
  void changed();
  // The count of changes so far (read under the store lock, it matches the state there).
  std::uint64_t generation() const { return changed_.load(); }

  // Resolves once a write covering every change made before the call has ended (successful or not: a failed
  // write is logged and retried by the next change, as the store always did). Gives up after `limit`, logged.
  awaitable<void> written(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes what is pending now, on the calling thread. A running write is asked to give up, its state being
  // older, and waited for (at most `limit`) to stop or end.
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Writes ended so far.
  std::uint64_t writes() const { return writes_.load(); }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void run();        // the background loop
  bool write_once();  // false when the write was given up
  void finished(std::uint64_t generation);

  Capture capture_;
  Sink sink_;
  Launch launch_;

  std::atomic<std::uint64_t> changed_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<bool> abandon_{false};  // set by flush() while a write runs

  std::mutex mu_;  // guards what follows; taken under the store lock, never the other way round
  std::condition_variable idle_;
  bool scheduled_ = false;  // a job is on its way to the pool and has not started
  bool running_ = false;    // a job or flush() is writing
  std::uint64_t written_ = 0;
  struct Waiter {
    std::uint64_t generation;
    std::shared_ptr<Signal> signal;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace pelmox
