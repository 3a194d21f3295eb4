#pragma once
// The knowledge-base address the web service currently uses: set at start from [tovira].base_api, replaced by
// the `set_tovira` message, reported by the runtime status. Empty means no knowledge base.
//
// Thread-safety: get and set may be called from any thread; the lock is held for one copy only.

#include <mutex>
#include <string>

namespace pelmox {

class KbSetting {
 public:
  KbSetting() = default;
  explicit KbSetting(std::string base_api) : base_api_(std::move(base_api)) {}

  std::string base_api() const {
    std::lock_guard lock(mu_);
    return base_api_;
  }
  void set_base_api(std::string base_api) {
    std::lock_guard lock(mu_);
    base_api_ = std::move(base_api);
  }

 private:
  mutable std::mutex mu_;
  std::string base_api_;
};

}  // namespace pelmox
