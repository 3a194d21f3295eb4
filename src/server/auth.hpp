#pragma once
// The web service's password gate. A password is in force exactly when [server].enable_web_auth is true and
// web_password is set; then the WebSocket, file and knowledge-base routes want a token that POST /api/login
// issued. Tokens are random UUIDs from the system's entropy source, kept in memory for the life of the process
// (never expiring, all gone at a restart). Passwords are compared in time that does not depend on where they
// differ. Neither tokens nor passwords are ever logged.
//
// Thread-safety: users and password never change after construction; the token set has its own lock, held for
// one insert or one lookup.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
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

// Equal lengths, then every byte pair compared, differences accumulated.
bool constant_time_equal(std::string_view a, std::string_view b);

// The first two alphanumeric characters of `name` (Unicode classes), upper-cased; "OP" when there are none.
std::string initials_of(std::string_view name);

// A UUID version 4 from the system's entropy source, lower-case hex with hyphens; an error when that source
// fails (no weaker randomness is ever substituted, since these values are credentials).
Result<std::string> random_uuid_v4();

class AuthState {
 public:
  AuthState(std::vector<WebUser> users, std::optional<std::string> password);
  // Users copied; the password is web_password when enable_web_auth is true, else none.
  static std::shared_ptr<AuthState> from_config(const ServerConfig& server);

  bool password_required() const { return password_.has_value(); }

  // The login decision: with configured users, the first whose name equals the user name (exact bytes) and
  // whose password equals the supplied one; else with a password in force, that password; else anyone. An
  // accepted login gets a new token (earlier ones stay valid) and its display identity; a rejected one none.
  // `env` supplies USER and USERNAME for a configured user whose name is empty. An error only when no token
  // could be made.
  Result<std::optional<LoginGrant>> login(const LoginRequest& request, const EnvLookup& env);

  // The token gate: with no password in force everything passes; otherwise the token must be non-empty and
  // one that login issued.
  bool admits(std::string_view token) const;

  std::size_t token_count() const;

 private:
  std::vector<WebUser> users_;
  std::optional<std::string> password_;
  mutable std::mutex tokens_mu_;
  std::unordered_set<std::string> tokens_;
};

}  // namespace pelmox
