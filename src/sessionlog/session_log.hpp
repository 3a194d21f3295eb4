#pragma once
// The session log of web-started runs: one JSON Lines file per run (session id), one line per agent event,
// so that a run can be inspected afterwards. Nothing reads these files back. Each line is
//   {"event":{…its keys in ascending byte order…},"seq":N,"session":"<id>","ts":<ms since the epoch>}
// with seq counting 1, 2, 3, … per session id within this process. A session's `done` (the last event of every
// run) ends its numbering: the counter goes with it, so a service that runs for months holds counters only for
// the runs in progress.
//
// Every failure is silent: a log that cannot be written costs the run nothing. The file is opened for
// appending and closed again for every event, so a reader can follow it and a removed directory only drops
// lines until it exists again (it is not recreated).
//
// Thread-safety: record may be called from any thread; the sequence counters are behind one short lock that is
// never held while writing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/events.hpp"

namespace pelmox {

class SessionLog {
  struct Private {};

 public:
  // Creates the directory and its missing parents; none when that fails or the path is not a directory.
  static std::shared_ptr<SessionLog> open(std::filesystem::path dir = ".pelmox_sessions");
  SessionLog(Private, std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Appends one line for `e` to the file of `session_id`.
  void record(const std::string& session_id, const AgentEvent& e);
  // Sessions numbered so far whose `done` has not been recorded.
  std::size_t open_sessions() const;

  const std::filesystem::path& directory() const { return dir_; }
  // The file of a session: every code point that is neither alphanumeric (Unicode) nor '-' becomes '_'
  // (bytes that are not UTF-8 too), then ".jsonl". The result never names another directory.
  static std::string file_name(std::string_view session_id);

 private:
  std::uint64_t next_seq(const std::string& session_id, bool last);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> counters_;  // last seq given out per session id
};

}  // namespace pelmox
