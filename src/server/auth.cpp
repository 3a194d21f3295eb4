/*
 * Handles web login: it decodes the login body, compares credentials with a user list or a single
 * password without early exits, issues tokens that admits checks later, and slows down repeated
 * failures from one client. attempt ties these steps together. It asks LoginThrottle::admit for a
 * turn, may sleep until that turn comes, runs login, and then calls record so the throttle's
 * counters balance. Tokens and throttle entries each have their own mutex.
 */
#include "server/auth.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>

#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace pelmox {
namespace {

// An unset lookup, a missing variable, an empty value and text that is not UTF-8 all count as
// absent.
std::optional<std::string> env_non_empty(const EnvLookup& env, const char* name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

// A null username counts as absent and leaves the name empty. Every other wrong type is an error
// that names the JSON type found.
Result<LoginRequest> decode_login_request(const nlohmann::json& body) {
  if (!body.is_object()) return Error(std::string("invalid type: ") + body.type_name() + ", expected a login object");
  LoginRequest r;
  auto pw = body.find("password");
  if (pw == body.end()) return Error("missing field `password`");
  if (!pw->is_string()) return Error(std::string("password: invalid type: ") + pw->type_name() + ", expected a string");
  r.password = pw->get<std::string>();
  auto user = body.find("username");
  if (user != body.end() && !user->is_null()) {
    if (!user->is_string())
      return Error(std::string("username: invalid type: ") + user->type_name() + ", expected a string");
    r.username = user->get<std::string>();
  }
  return r;
}

bool constant_time_equal(std::string_view secret, std::string_view supplied) {
  // A length mismatch sets diff at the start instead of returning early. The loop always runs over
  // the supplied length and reads the secret cyclically, so "ab" against "abc" still walks three
  // bytes and returns false. An empty secret matches only an empty supplied value.
  volatile unsigned char diff = secret.size() == supplied.size() ? 0 : 1;
  const std::size_t n = secret.size();
  for (std::size_t i = 0; i < supplied.size(); ++i) {
    const auto s = n == 0 ? static_cast<unsigned char>(0) : static_cast<unsigned char>(secret[i % n]);
    diff = diff | static_cast<unsigned char>(s ^ static_cast<unsigned char>(supplied[i]));
  }
  return diff == 0;
}

std::string initials_of(std::string_view name) {
  std::string out;
  int taken = 0;
  if (is_valid_utf8(name)) {
    // Takes the first two alphanumeric code points of the whole name, not of each word: "al-bo"
    // yields a and l. A name with none of them, or one that is not valid UTF-8, gives "OP".
    for (std::size_t i = 0; i < name.size() && taken < 2;) {
      const Utf8Char c = utf8_char_at(name, i);
      i += c.len;
      if (!is_alphanumeric(c.cp)) continue;
      append_upper(out, c.cp);
      ++taken;
    }
  }
  return taken == 0 ? "OP" : out;
}

void LoginThrottle::refresh(Entry& e, Clock::time_point now) const {
  while (!e.failures.empty() && now - e.failures.front() >= options_.window) e.failures.pop_front();
  // A minute without a failure and nobody waiting: the address starts afresh.
  if (e.throttled && e.waiting == 0 && now - e.last_failure >= options_.window) {
    e.throttled = false;
    e.level = 0;
  }
}

// Drops entries that remember nothing. An entry with an attempt still deciding is kept, so that
// record finds its counter.
void LoginThrottle::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    refresh(e, now);
    if (!e.throttled && e.failures.empty() && e.waiting == 0 && e.deciding == 0) it = entries_.erase(it);
    else ++it;
  }
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Bounded bookkeeping: addresses with nothing left to remember are dropped once there are many.
  if (entries_.size() >= 1024 && entries_.find(client) == entries_.end()) sweep(now);
  Entry& e = entries_[client];
  refresh(e, now);
  Admission a;
  // Attempts decided at once count as failures until they are recorded, so that many sent together cannot
  // all pass before the first failure is known.
  if (!e.throttled && e.failures.size() + e.deciding < options_.failures) {
    ++e.deciding;
    a.kind = Admission::now;
    return a;
  }
  if (e.waiting >= options_.max_waiting) {
    a.kind = Admission::busy;
    return a;
  }
  e.throttled = true;
  auto delay = options_.first_delay;
  // The delay doubles per level up to max_delay. With a first delay of 1 s and a maximum of 8 s,
  // the waits go 1, 2, 4, 8, 8 s. next_free places each wait after the previous one, so queued
  // requests are released one at a time.
  for (unsigned i = 0; i < e.level && delay < options_.max_delay; ++i) delay *= 2;
  delay = std::min(delay, options_.max_delay);
  if (delay < options_.max_delay) ++e.level;
  e.next_free = std::max(now, e.next_free) + delay;
  ++e.waiting;
  a.kind = Admission::wait;
  a.at = e.next_free;
  return a;
}

// waited must match what admit returned, so that the matching counter is released. Only the last
// options_.failures failures are kept.
void LoginThrottle::record(const std::string& client, bool failed, bool waited, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[client];
  if (waited) {
    if (e.waiting > 0) --e.waiting;
  } else if (e.deciding > 0) {
    --e.deciding;
  }
  if (failed) {
    e.failures.push_back(now);
    while (e.failures.size() > options_.failures) e.failures.pop_front();
    e.last_failure = now;
    if (e.failures.size() >= options_.failures) e.throttled = true;
  } else if (waited) {
    e.level = 0;  // the failures stopped: the next delay starts short again (the throttle stays)
  }
}

std::size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// When login is disabled the password is dropped. required_ then stays false, and admits accepts
// every token.
AuthState::AuthState(std::vector<WebUser> users, std::optional<std::string> password, bool enabled,
                     LoginThrottle::Options throttle)
    : users_(std::move(users)),
      password_(enabled ? std::move(password) : std::nullopt),
      required_(enabled && (password_.has_value() || !users_.empty())),
      throttle_(throttle) {}

std::shared_ptr<AuthState> AuthState::from_config(const ServerConfig& server) {
  return std::make_shared<AuthState>(server.web_users, server.web_password, server.enable_web_auth);
}

awaitable<Result<LoginAttempt>> AuthState::attempt(LoginRequest request, EnvLookup env, std::string client) {
  using Clock = LoginThrottle::Clock;
  const LoginThrottle::Admission admission = throttle_.admit(client, Clock::now());
  LoginAttempt out;
  if (admission.kind == LoginThrottle::Admission::busy) {
    out.busy = true;
    co_return out;
  }
  const bool waited = admission.kind == LoginThrottle::Admission::wait;
  if (waited) {
    // as_tuple stops a cancelled timer from throwing, so login still runs and record still
    // releases the waiting count.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(admission.at);
    auto waiting = timer.async_wait(asio::as_tuple(use_awaitable));
    co_await std::move(waiting);
  }
  auto decided = login(request, env);
  // Only a refusal counts as a failure. An error from creating the token is not a failure, but it
  // still releases the counter.
  throttle_.record(client, decided.ok() && !decided->has_value(), waited, Clock::now());
  if (!decided) co_return decided.error();
  out.grant = std::move(*decided);
  co_return out;
}

Result<std::optional<LoginGrant>> AuthState::login(const LoginRequest& request, const EnvLookup& env) {
  const WebUser* matched = nullptr;
  if (!users_.empty()) {
    // Every user is compared in full, so the time does not tell whether a name exists.
    for (const auto& u : users_) {
      const bool name_ok = constant_time_equal(u.name, request.username);
      const bool password_ok = constant_time_equal(u.password, request.password);
      if (name_ok && password_ok && !matched) matched = &u;
    }
    if (!matched) return std::optional<LoginGrant>();
  } else if (password_ && !constant_time_equal(*password_, request.password)) {
    return std::optional<LoginGrant>();
  }

  auto token = new_uuid_v4();
  if (!token) return token.error();
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.insert(*token);
  }
  LoginGrant grant;
  grant.token = std::move(*token);
  // The id can be empty only when the matched user's name is empty. Only in that case does the
  // name come from USER or USERNAME.
  grant.user.id = matched ? matched->name : !request.username.empty() ? request.username : "operator";
  grant.user.name = grant.user.id;
  if (grant.user.name.empty()) {
    auto from_env = env_non_empty(env, "USER");
    if (!from_env) from_env = env_non_empty(env, "USERNAME");
    grant.user.name = from_env ? *from_env : "operator";
  }
  grant.user.initials = initials_of(grant.user.name);
  return std::optional<LoginGrant>(std::move(grant));
}

bool AuthState::admits(std::string_view token) const {
  // Without required login, every token is accepted, the empty one included.
  if (!required_) return true;
  if (token.empty()) return false;
  std::lock_guard lock(tokens_mu_);
  return tokens_.find(std::string(token)) != tokens_.end();
}

std::size_t AuthState::token_count() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_.size();
}

}  // namespace pelmox
