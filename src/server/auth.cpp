#include "server/auth.hpp"

#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "utils/text.hpp"

namespace pelmox {
namespace {

std::optional<std::string> env_non_empty(const EnvLookup& env, const char* name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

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

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::string initials_of(std::string_view name) {
  std::string out;
  int taken = 0;
  if (is_valid_utf8(name)) {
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

Result<std::string> random_uuid_v4() {
  try {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return Error(std::string("no randomness for a token: ") + e.what());
  }
}

AuthState::AuthState(std::vector<WebUser> users, std::optional<std::string> password)
    : users_(std::move(users)), password_(std::move(password)) {}

std::shared_ptr<AuthState> AuthState::from_config(const ServerConfig& server) {
  return std::make_shared<AuthState>(server.web_users,
                                     server.enable_web_auth ? server.web_password : std::nullopt);
}

Result<std::optional<LoginGrant>> AuthState::login(const LoginRequest& request, const EnvLookup& env) {
  const WebUser* matched = nullptr;
  if (!users_.empty()) {
    for (const auto& u : users_) {
      if (u.name == request.username && constant_time_equal(u.password, request.password)) {
        matched = &u;
        break;
      }
    }
    if (!matched) return std::optional<LoginGrant>();
  } else if (password_ && !constant_time_equal(*password_, request.password)) {
    return std::optional<LoginGrant>();
  }

  auto token = random_uuid_v4();
  if (!token) return token.error();
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.insert(*token);
  }
  LoginGrant grant;
  grant.token = std::move(*token);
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
  if (!password_) return true;
  if (token.empty()) return false;
  std::lock_guard lock(tokens_mu_);
  return tokens_.find(std::string(token)) != tokens_.end();
}

std::size_t AuthState::token_count() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_.size();
}

}  // namespace pelmox
