#pragma once
// The web service's login gate. A login is required exactly when [server].enable_web_auth is true and either
// web_password is set or named users ([[server.web_users]]) are configured; then the WebSocket, file and
// knowledge-base routes want a token that POST /api/login issued. Tokens are random UUIDs from the system's
// entropy source, kept in memory for the life of the process (never expiring, all gone at a restart). Passwords
// and user names are compared in time that depends on neither where nor how much they differ. Neither tokens nor
// passwords are ever logged.
//
// Guessing is throttled per client address, never locked out: after 10 failures from one address within a
// minute, that address's attempts are answered one at a time, each after a delay of 1 s doubling to at most 8 s
// while the failures go on; more than 5 attempts waiting from one address are answered at once as too many. The
// throttle lifts a minute after the last failure. Other addresses are not affected.
//
// Thread-safety: users and password never change after construction; the token set and the throttle have
// their own locks, each held for one operation, never across a wait.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

struct LoginRequest {
  std::string username;  // absent or null in the body: ""
  std::string password;
};

// From the body's JSON value: an object with a string `password` and an optional string (or null) `username`;
// other members are ignored. The error describes what does not fit.
Result<LoginRequest> decode_login_request(const nlohmann::json& body);

struct LoginIdentity {
  std::string id;
  std::string name;
  std::string initials;
};

struct LoginGrant {
  std::string token;
  LoginIdentity user;
};

// Equal lengths and equal bytes. Every byte of `supplied` is compared whatever `secret` holds and the
// differences are accumulated, so the time tells nothing about the secret: not where it differs, not its length.
bool constant_time_equal(std::string_view secret, std::string_view supplied);

// The first two alphanumeric characters of `name` (Unicode classes), upper-cased; "OP" when there are none.
std::string initials_of(std::string_view name);

// The guessing throttle, by client address. Plain bookkeeping: the caller waits until the time it is given.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t failures = 10;                 // within `window`, from one address, before attempts wait
    Clock::duration window = std::chrono::seconds(60);
    Clock::duration first_delay = std::chrono::seconds(1);
    Clock::duration max_delay = std::chrono::seconds(8);
    std::size_t max_waiting = 5;               // attempts of one address waiting at once; more are turned away
  };
  struct Admission {
    enum Kind { now, wait, busy } kind = now;
    Clock::time_point at;  // for `wait`: when the attempt may be decided
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options) : options_(options) {}

  // What an attempt from `client` must do before it is decided. Every admission other than `busy` must be
  // followed by exactly one record() for the same client.
  Admission admit(const std::string& client, Clock::time_point now);
  // The decided attempt: `failed` when the credentials were wrong; `waited` when it was admitted with `wait`.
  void record(const std::string& client, bool failed, bool waited, Clock::time_point now);

  // Addresses with state kept (for tests).
  std::size_t tracked() const;

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // the latest ones, at most options_.failures
    Clock::time_point last_failure{};
    bool throttled = false;
    unsigned level = 0;             // delays handed out since the throttle began: first_delay << level
    Clock::time_point next_free{};  // attempts are answered one at a time: the next may not be before this
    std::size_t waiting = 0;
    std::size_t deciding = 0;       // admitted at once, not yet recorded
  };
  void refresh(Entry& e, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

struct LoginAttempt {
  bool busy = false;               // too many attempts from the address are waiting: answered at once
  std::optional<LoginGrant> grant;  // none: rejected (or busy)
};

class AuthState {
 public:
  // `enabled` false: no gate whatever else is given (enable_web_auth = false).
  AuthState(std::vector<WebUser> users, std::optional<std::string> password, bool enabled = true,
            LoginThrottle::Options throttle = {});
  // Users copied; the password is web_password when enable_web_auth is true, else none.
  static std::shared_ptr<AuthState> from_config(const ServerConfig& server);

  // A login is required: the gate is enabled and a password or named users are configured.
  bool login_required() const { return required_; }
  bool password_required() const { return login_required(); }

  // login() behind the guessing throttle of `client` (the peer's address): waits as the throttle says, then
  // decides. The wait does not depend on the credentials, only on the address's earlier failures.
  awaitable<Result<LoginAttempt>> attempt(LoginRequest request, EnvLookup env, std::string client);

  // The login decision: with configured users, the first whose name equals the user name (exact bytes) and
  // whose password equals the supplied one; else with a password in force, that password; else anyone. An
  // accepted login gets a new token (earlier ones stay valid) and its display identity; a rejected one none.
  // `env` supplies USER and USERNAME for a configured user whose name is empty. An error only when no token
  // could be made.
  Result<std::optional<LoginGrant>> login(const LoginRequest& request, const EnvLookup& env);

  // The token gate: with no login required everything passes; otherwise the token must be non-empty and one
  // that login issued.
  bool admits(std::string_view token) const;

  std::size_t token_count() const;

 private:
  std::vector<WebUser> users_;
  std::optional<std::string> password_;
  bool required_ = false;
  LoginThrottle throttle_;
  mutable std::mutex tokens_mu_;
  std::unordered_set<std::string> tokens_;
};

}  // namespace pelmox
