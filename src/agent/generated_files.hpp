#pragma once
// The files that write_file produced during the agent's latest event run: what the run reports in its "files"
// event and what /api/files may hand out. Kept apart from the agent behind a short lock of its own, so a download
// asked for in the middle of a run reads the list at once instead of waiting for the run to release the agent.
//
// Thread-safety: every member may be called from any thread; the lock is held for one operation only.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace pelmox {

class GeneratedFiles {
 public:
  // A run starting: the previous run's files can no longer be fetched.
  void clear() {
    std::lock_guard lock(mu_);
    paths_.clear();
  }
  // Adds `path` (already resolved) unless it is listed; the order of first writing is kept.
  void add(std::string path) {
    std::lock_guard lock(mu_);
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace pelmox
