#include "server/auth.hpp"

#include <locale.h>
#include <wctype.h>

#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "utils/text.hpp"

namespace pelmox {
namespace {

// Its own locale object, so character classes never depend on (or change) the process locale.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The code point starting at `i` of valid UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::uint32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool is_alphanumeric(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  locale_t loc = utf8_ctype();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), loc);
}

void append_upper(std::string& out, std::uint32_t cp) {
  if (cp == 0xDF) {  // ß has no single upper-case letter
    out += "SS";
    return;
  }
  locale_t loc = utf8_ctype();
  if (cp < 0x80) append_utf8(out, (cp >= 'a' && cp <= 'z') ? cp - 32 : cp);
  else append_utf8(out, loc ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp);
}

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
      auto [cp, len] = decode_at(name, i);
      i += len;
      if (!is_alphanumeric(cp)) continue;
      append_upper(out, cp);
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
