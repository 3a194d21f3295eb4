// Request targets, queries and the request headers the service judges them by, as any client may send them: the
// route table answers 200, 404 or 405 (with Allow), hands handlers decoded UTF-8 parameters and queries, the
// login gate lets a token through only when it is the one issued, and the WeChat Work callback reads its query.
//
// Input: the first byte picks the method, then lines: the target, Host, Origin, an allowed origin.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/run_sync.hpp"
#include "server/auth.hpp"
#include "server/router.hpp"
#include "tovira/tovira_client.hpp"
#include "utils/text.hpp"
#include "wechat_work/callback.hpp"

namespace {

using namespace pelmox;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "request_target_fuzz: %s\n", what);
  std::abort();
}

// What the last handler saw.
struct Seen {
  bool called = false;
  std::vector<std::string> params;
  std::vector<std::pair<std::string, std::string>> query;
};
Seen seen;

Router::Handler recording() {
  return [](RequestContext& ctx) -> awaitable<HttpReply> {
    seen.called = true;
    seen.params = ctx.params;
    seen.query = ctx.query.items();
    co_return text_reply(http::status::ok, "ok");
  };
}

// The service's patterns, and one with two parameters.
const Router& router() {
  static const Router r = [] {
    Router t;
    for (const char* p : {"/", "/app.js", "/api/build", "/api/auth-status", "/ws", "/api/skills", "/api/files",
                          "/api/kb/:path", "/wechat/callback", "/a/:x/b/:y"})
      t.add(http::verb::get, p, recording());
    t.add(http::verb::post, "/api/login", recording()).add(http::verb::post, "/wechat/callback", recording());
    return t;
  }();
  return r;
}

struct Gate {
  std::shared_ptr<AuthState> auth;
  std::string token;
};

// A service with a password and one issued token.
Gate& gate() {
  static Gate g = [] {
    Gate out;
    out.auth = std::make_shared<AuthState>(std::vector<WebUser>{}, std::string("pw"));
    auto granted = out.auth->login(LoginRequest{"", "pw"}, [](const std::string&) { return std::nullopt; });
    if (!granted || !*granted) fault("no token issued");
    out.token = (*granted)->token;
    return out;
  }();
  return g;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (out.size() < 3) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  return out;
}

// What a header value may hold.
bool header_safe(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr http::verb kMethods[4] = {http::verb::get, http::verb::post, http::verb::head, http::verb::delete_};
  const http::verb method = kMethods[data[0] & 3];
  const auto parts = lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string_view target = parts[0];

  ServerRequest req{method, std::string(target), 11};
  if (parts.size() > 1 && header_safe(parts[1])) req.set(http::field::host, parts[1]);
  if (parts.size() > 2 && header_safe(parts[2])) req.set(http::field::origin, parts[2]);

  // The route table.
  seen = Seen{};
  HttpReply reply = run_sync(router().dispatch(req));
  const int status = static_cast<int>(reply.status);
  if (seen.called != (status == 200)) fault("a handler ran but the answer is not its own, or the reverse");
  if (status != 200 && status != 404 && status != 405) fault("an answer the table never gives");
  if (status == 405 && reply.headers.find(http::field::allow) == reply.headers.end()) fault("405 without Allow");
  for (const auto& p : seen.params)
    if (p.empty() || !is_valid_utf8(p)) fault("a parameter empty or not UTF-8");
  for (const auto& [k, v] : seen.query)
    if (!is_valid_utf8(k) || !is_valid_utf8(v)) fault("a query item not UTF-8");
  const std::string_view path = Router::target_path(target);
  if (path.find('?') != std::string_view::npos) fault("a path with its query");

  // The query as every handler reads it.
  const QueryParams query = QueryParams::parse(Router::target_query(target));
  if (!is_valid_utf8(percent_decode(target))) fault("percent_decode gave bytes that are not UTF-8");
  for (const auto& [k, v] : query.items()) {
    // Encoding what was decoded and decoding it again gives it back.
    if (percent_decode(percent_encode(v)) != v) fault("decoding an encoded value changed it");
    if (query.get(k) == std::nullopt) fault("a key that was read is not found");
  }

  // The login gate, with the token as the gated routes read it: exactly the issued token passes.
  const Gate& g = gate();
  const std::optional<std::string> token = query.get("token");
  if (g.auth->admits(token.value_or("")) != (token == g.token))
    fault("the login gate let in another token or kept out the issued one");

  // The judgements of the request's headers.
  (void)is_loopback_host(parts.size() > 1 ? parts[1] : std::string_view());
  std::vector<std::string> allowed;
  if (parts.size() > 3) allowed.emplace_back(parts[3]);
  const bool origin_ok = origin_allowed(req, allowed);
  if (req.find(http::field::origin) == req.end() && !origin_ok) fault("a request without Origin refused");
  if (auto cb = parse_callback_query(query.items()); cb) {
    if (cb->nonce != query.get("nonce") || cb->msg_signature != query.get("msg_signature") ||
        cb->timestamp != query.get("timestamp") || cb->echostr != query.get("echostr"))
      fault("the callback query read other values than given");
  }
  return 0;
}
