/*
 * Runs a fake HTTP knowledge-base service for tests. It serves a fixed four-document library
 * through stats, domains, category tree, document list, document lookup, search and ask routes,
 * and lets a test queue canned replies per route. Each connection runs a session coroutine that
 * parses requests and hands them to Impl::answer, which records them, checks an optional bearer
 * key, and takes the first matching scripted reply before falling back to tovira_library_reply.
 * start binds and runs the io_context on its own thread, and stop joins it. The other methods lock
 * the same mutex, so tests may call them while requests are being served.
 */
#include "fakes/fake_tovira.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "fakes/not_inherited.hpp"

namespace pelmox::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Requests whose body exceeds 8 MiB fail to parse, and the session ends without a reply.
constexpr std::uint64_t kBodyLimit = 8ull * 1024 * 1024;
constexpr auto kHangLimit = std::chrono::minutes(10);  // a hanging reply still ends with the test process
// Completion results come back as (error, value) tuples instead of exceptions, so every await
// below checks its error code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Lowercases ASCII letters only. Bytes of multibyte UTF-8 sequences are all 0x80 or above, so CJK
// text passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query values as a form decoder reads them: "%XX" bytes and "+" as a space.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on '&' and decodes both key and value. emplace never overwrites, so the first of
// duplicate keys wins. A key without '=' maps to "", and empty parts are skipped: "a=1&&b" gives
// {a:"1", b:""}.
std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace(url_decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1)));
  }
  return out;
}

// Code points of a UTF-8 text as separate strings, white space left out.
std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    len = std::min(len, s.size() - i);
    std::string cp(s.substr(i, len));
    if (cp != " " && cp != "\t" && cp != "\n" && cp != "\r") out.push_back(lower(cp));
    i += len;
  }
  return out;
}

// The pointers refer to string literals in library(), so they never dangle.
struct Doc {
  const char* id;
  const char* title;
  const char* path;
  const char* category_id;
  std::vector<std::string> category_path;
  const char* domain_id;
  const char* content;
};

// Built once as a function-local static. hits_for and the document routes keep pointers to its
// elements, which stay valid for the whole process.
const std::vector<Doc>& library() {
  static const std::vector<Doc> docs = {
      {"doc-1", "检索接口说明", "tech/api/search.md", "cat-1-1-1", {"技术文档", "接口说明", "检索接口"}, "dom-1",
       "知识库检索接口按相关度返回文档片段，默认返回 5 条。"},
      {"doc-2", "问答接口说明", "tech/api/ask.md", "cat-1-1", {"技术文档", "接口说明"}, "dom-1",
       "问答接口基于检索结果生成答案，并逐条标注来源。"},
      {"doc-3", "部署指南", "tech/ops/deploy.md", "cat-1-2", {"技术文档", "部署运维"}, "dom-1",
       "Deploy the service behind a reverse proxy; 知识库服务默认监听 8000 端口。"},
      {"doc-4", "2026 年度市场报告", "market/2026.md", "cat-2-1", {"市场资料", "年度报告"}, "dom-2",
       "年度市场报告：知识库产品的客户数量增长了 40%。"},
  };
  return docs;
}

// The counts are written by hand to agree with library() under the prefix filter of the document
// list. For example, cat-1-1 covers doc-1 (cat-1-1-1) and doc-2, giving 2.
json category_tree() {
  auto node = [](const char* id, const char* name, int count, json children) {
    return json{{"id", id}, {"name", name}, {"doc_count", count}, {"children", std::move(children)}};
  };
  return json::array(
      {node("cat-1", "技术文档", 3,
            json::array({node("cat-1-1", "接口说明", 2, json::array({node("cat-1-1-1", "检索接口", 1, json::array())})),
                         node("cat-1-2", "部署运维", 1, json::array())})),
       node("cat-2", "市场资料", 1, json::array({node("cat-2-1", "年度报告", 1, json::array())}))});
}

// chunk_count is fixed at 2, consistent with the stats route reporting twice as many chunks as
// documents.
json doc_summary(const Doc& d) {
  return json{{"id", d.id},           {"title", d.title},         {"path", d.path},
              {"category_id", d.category_id}, {"category_path", d.category_path}, {"domain_id", d.domain_id},
              {"chunk_count", 2}};
}

// Share of the query's characters found in the document: a crude relevance that needs no tokeniser.
double relevance(const Doc& d, const std::string& query) {
  auto wanted = code_points(query);
  if (wanted.empty()) return 0;
  const std::string text = lower(std::string(d.title) + " " + d.content);
  std::size_t found = 0;
  for (const auto& cp : wanted) found += text.find(cp) != std::string::npos ? 1 : 0;
  return static_cast<double>(found) / static_cast<double>(wanted.size());
}

// Documents scoring below 0.3 are dropped. stable_sort keeps library order among equal scores, and
// top_k below 1 still returns at most one hit.
json hits_for(const std::string& query, std::int64_t top_k) {
  std::vector<std::pair<double, const Doc*>> ranked;
  for (const auto& d : library())
    if (double r = relevance(d, query); r >= 0.3) ranked.emplace_back(r, &d);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json hits = json::array();
  for (const auto& [r, d] : ranked) {
    if (static_cast<std::int64_t>(hits.size()) >= std::max<std::int64_t>(top_k, 1)) break;
    const std::string content = d->content;
    hits.push_back(json{{"chunk_id", std::string(d->id) + "-c0"},
                        {"doc_id", d->id},
                        {"doc_title", d->title},
                        {"doc_path", d->path},
                        {"category_path", d->category_path},
                        {"chunk_content", content},
                        {"chunk_index", 0},
                        {"start_offset", 0},
                        {"end_offset", content.size()},
                        {"score", std::round(r * 1000) / 1000}});
  }
  return hits;
}

ToviraReply json_reply(int status, const json& body) {
  ToviraReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// stoll accepts a numeric prefix, so "12abc" yields 12. Non-numeric or out-of-range values throw
// and fall back to the default.
std::int64_t int_param(const std::map<std::string, std::string>& params, const char* key, std::int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return fallback;
  }
}

bool route_matches(const std::string& route, const std::string& method, const std::string& path) {
  auto space = route.find(' ');
  if (space == std::string::npos || route.substr(0, space) != method) return false;
  std::string_view pattern = std::string_view(route).substr(space + 1);
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return std::string_view(path).starts_with(pattern);
  }
  return pattern == path;
}

}  // namespace

// Parses without throwing. Invalid JSON yields a discarded value that is not an object, so search
// and ask answer 422 for it.
json ToviraRequest::body_json() const { return json::parse(body, nullptr, false); }

// The lookup is exact, so the name must already be lowercase, as session stores every header name.
std::optional<std::string> ToviraRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Routes are tried in order. The exact "/api/v1/documents" test comes before the
// "/api/v1/documents/" prefix, so the list and single-document routes never collide.
ToviraReply tovira_library_reply(const ToviraRequest& req) {
  const auto params = query_params(req.query);
  if (req.method == "GET" && req.path == "/api/v1/stats")
    return json_reply(200, json{{"documents", library().size()}, {"chunks", 2 * library().size()}, {"categories", 6},
                                {"domains", 2}});
  if (req.method == "GET" && req.path == "/api/v1/domains")
    return json_reply(200, json{{"domains", json::array({json{{"id", "dom-1"}, {"name", "产品研发"}, {"doc_count", 3}},
                                                          json{{"id", "dom-2"}, {"name", "市场运营"}, {"doc_count", 1}}})}});
  if (req.method == "GET" && req.path == "/api/v1/categories/tree") return json_reply(200, json{{"tree", category_tree()}});
  if (req.method == "GET" && req.path == "/api/v1/documents") {
    json items = json::array();
    std::vector<const Doc*> matching;
    for (const auto& d : library()) {
      // The category filter is a prefix test, so "cat-1" selects every document under that
      // subtree. The "q" filter is an ASCII-case-insensitive substring test on title or content.
      if (params.count("category_id") && !std::string(d.category_id).starts_with(params.at("category_id"))) continue;
      if (params.count("domain_id") && params.at("domain_id") != d.domain_id) continue;
      if (params.count("q")) {
        const std::string q = lower(params.at("q"));
        if (lower(d.title).find(q) == std::string::npos && lower(d.content).find(q) == std::string::npos) continue;
      }
      matching.push_back(&d);
    }
    // Negative offset and limit are clamped to 0, and total counts all matches before paging.
    // Example: offset=1&limit=2 with no filters returns doc-2 and doc-3, with total 4.
    const std::int64_t offset = std::max<std::int64_t>(0, int_param(params, "offset", 0));
    const std::int64_t limit = std::max<std::int64_t>(0, int_param(params, "limit", 20));
    for (std::int64_t i = offset; i < static_cast<std::int64_t>(matching.size()) && i < offset + limit; ++i)
      items.push_back(doc_summary(*matching[static_cast<std::size_t>(i)]));
    return json_reply(200, json{{"items", std::move(items)}, {"total", matching.size()}});
  }
  if (req.method == "GET" && req.path.starts_with("/api/v1/documents/")) {
    // The id is percent-decoded before comparison. An unknown id, or an empty one from
    // "/api/v1/documents/", gets 404.
    const std::string id = url_decode(req.path.substr(std::string_view("/api/v1/documents/").size()));
    for (const auto& d : library()) {
      if (id != d.id) continue;
      json doc = doc_summary(d);
      doc["content"] = d.content;
      return json_reply(200, doc);
    }
    return json_reply(404, json{{"detail", "document not found"}});
  }
  if (req.method == "POST" && (req.path == "/api/v1/search" || req.path == "/api/v1/ask")) {
    json body = req.body_json();
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
      return json_reply(422, json{{"detail", "query is required"}});
    // A missing or non-integer top_k, such as 2.5 or "3", falls back to 5.
    const std::int64_t top_k = body.contains("top_k") && body["top_k"].is_number_integer() ? body["top_k"].get<std::int64_t>() : 5;
    json hits = hits_for(body["query"].get<std::string>(), top_k);
    if (req.path == "/api/v1/search") return json_reply(200, json{{"hits", std::move(hits)}, {"context", nullptr}});
    std::string answer = hits.empty() ? "知识库中没有找到相关资料。"
                                      : "根据知识库资料：" + hits[0]["chunk_content"].get<std::string>() + " [1]";
    return json_reply(200, json{{"answer", std::move(answer)}, {"sources", std::move(hits)}});
  }
  return json_reply(404, json{{"detail", "Not Found"}});
}

// State shared between the test thread and the io thread. Everything above the io members is
// guarded by mu.
struct FakeTovira::Impl {
  mutable std::mutex mu;
  std::vector<ToviraRequest> recorded;
  struct Queue {
    std::deque<ToviraReply> replies;
    // Counts how many times the front reply has been returned since it reached the front.
    int served = 0;
  };
  // A vector rather than a map, so routes are tried in first-scripted order and the earliest
  // matching route with replies left wins.
  std::vector<std::pair<std::string, Queue>> scripts;  // in the order routes were first scripted
  std::string key;
  int library_delay_ms = 0;

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  unsigned short port = 0;
  std::string error;

  // Records the request and picks its reply, under the lock.
  ToviraReply answer(const ToviraRequest& req) {
    std::lock_guard lock(mu);
    // This route is answered before recording and before the key check, so it never lists itself
    // and works without the key.
    if (req.method == "GET" && req.path == "/_requests") {
      json list = json::array();
      for (const auto& r : recorded)
        list.push_back(json{{"method", r.method}, {"target", r.target}, {"headers", r.headers}, {"body", r.body}});
      return json_reply(200, list);
    }
    // Requests are recorded before authorisation, so rejected ones still appear in requests().
    recorded.push_back(req);
    if (!key.empty()) {
      auto auth = req.header("authorization");
      if (!auth || *auth != "Bearer " + key) return json_reply(401, json{{"detail", "invalid api key"}});
    }
    for (auto& [route, q] : scripts) {
      if (q.replies.empty() || !route_matches(route, req.method, req.path)) continue;
      ToviraReply r = q.replies.front();
      // A reply is served max(1, repeat) times before it is popped: repeat 3 gives three identical
      // responses, then the next one. An emptied queue is skipped, so later routes or the library
      // answer instead.
      if (++q.served >= std::max(1, r.repeat)) {
        q.replies.pop_front();
        q.served = 0;
      }
      return r;
    }
    ToviraReply r = tovira_library_reply(req);
    // The library delay applies only to unscripted replies. Scripted replies carry their own
    // delay_ms.
    r.delay_ms = library_delay_ms;
    return r;
  }
};

namespace {

// Serves one connection until a read or write fails or keep-alive ends. Each request gets a fresh
// parser, while the buffer persists so bytes read past one request are kept for the next. answer
// runs under the lock, but the delays below wait outside it.
asio::awaitable<void> session(FakeTovira::Impl* impl, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec) co_return;
    auto req = parser.release();
    ToviraRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) {
      std::string name = lower(field.name_string());
      // Repeated header names are joined with ", " in arrival order.
      auto [it, fresh] = r.headers.emplace(name, std::string(field.value()));
      if (!fresh) it->second += ", " + std::string(field.value());
    }
    r.body = req.body();
    ToviraReply reply = impl->answer(r);

    asio::steady_timer timer(socket.get_executor());
    // A hanging reply never answers. After kHangLimit the coroutine returns and the socket closes.
    if (reply.hang) {
      timer.expires_after(kHangLimit);
      co_await timer.async_wait(use_tuple);
      co_return;
    }
    if (reply.delay_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
      co_await timer.async_wait(use_tuple);
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::content_type, reply.content_type);
    // Keep-alive mirrors the request, and the connection closes after the write when the client
    // did not ask to keep it.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, use_tuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

// Sessions are spawned on the acceptor's executor, so all of them run on the single io thread. Any
// accept error, such as the acceptor closing, ends the loop.
asio::awaitable<void> accept_loop(FakeTovira::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor->async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    not_inherited(socket.native_handle());
    asio::co_spawn(impl->acceptor->get_executor(), session(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeTovira::FakeTovira() : impl_(std::make_shared<Impl>()) {}
FakeTovira::~FakeTovira() { stop(); }

// Returns the current port if already running. Port 0 lets the system choose, and the real port is
// read back from local_endpoint. host must be a numeric address, because make_address does not
// resolve names. On failure it returns 0 and last_error explains why.
unsigned short FakeTovira::start(unsigned short port, std::string host) {
  if (impl_->thread.joinable()) return impl_->port;
  impl_->io = std::make_unique<asio::io_context>();
  try {
    tcp::endpoint ep(asio::ip::make_address(host), port);
    impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io, ep);
    not_inherited(impl_->acceptor->native_handle());
  } catch (const std::exception& e) {
    impl_->error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " + e.what();
    impl_->acceptor.reset();
    impl_->io.reset();
    return 0;
  }
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
  return impl_->port;
}

// Does nothing if never started. After stop, start may be called again. port keeps its last value.
void FakeTovira::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->io->stop();
  impl_->thread.join();
  // Destroying the context destroys the suspended sessions and with them their sockets.
  impl_->acceptor.reset();
  impl_->io.reset();
}

// Re-scripting a route replaces its queue and resets served, but keeps the route's place in the
// match order. An empty list leaves the route inactive.
void FakeTovira::script(const std::string& route, std::vector<ToviraReply> replies) {
  std::lock_guard lock(impl_->mu);
  for (auto& [r, q] : impl_->scripts) {
    if (r != route) continue;
    q.replies.assign(replies.begin(), replies.end());
    q.served = 0;
    return;
  }
  Impl::Queue q;
  q.replies.assign(replies.begin(), replies.end());
  impl_->scripts.emplace_back(route, std::move(q));
}

void FakeTovira::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

// An empty key turns the authorisation check off.
void FakeTovira::require_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(key);
}

void FakeTovira::set_library_delay_ms(int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->library_delay_ms = ms;
}

// Returns a copy taken under the lock, so the caller can inspect it while requests keep arriving.
std::vector<ToviraRequest> FakeTovira::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

void FakeTovira::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

std::size_t FakeTovira::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

unsigned short FakeTovira::port() const { return impl_->port; }
std::string FakeTovira::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeTovira::last_error() const { return impl_->error; }

// Stops at the first problem, sets error and returns nothing. A route only needs a space to pass
// here. Each member must be known and of the right type, so "status": "200" is rejected. A
// non-string body is stored as its JSON text.
std::optional<std::map<std::string, std::vector<ToviraReply>>> parse_tovira_script(const json& j, std::string& error) {
  if (!j.is_object()) {
    error = "a script is an object of routes";
    return std::nullopt;
  }
  std::map<std::string, std::vector<ToviraReply>> out;
  for (const auto& [route, list] : j.items()) {
    if (route.find(' ') == std::string::npos) {
      error = "route '" + route + "' is not \"METHOD /path\"";
      return std::nullopt;
    }
    if (!list.is_array()) {
      error = "route '" + route + "': replies must be an array";
      return std::nullopt;
    }
    for (const auto& item : list) {
      if (!item.is_object()) {
        error = "route '" + route + "': a reply must be an object";
        return std::nullopt;
      }
      ToviraReply r;
      for (const auto& [k, v] : item.items()) {
        const bool number = v.is_number_integer();
        if (k == "status" && number) r.status = v.get<int>();
        else if (k == "body") r.body = v.is_string() ? v.get<std::string>() : v.dump();
        else if (k == "content_type" && v.is_string()) r.content_type = v.get<std::string>();
        else if (k == "delay_ms" && number) r.delay_ms = v.get<int>();
        else if (k == "hang" && v.is_boolean()) r.hang = v.get<bool>();
        else if (k == "repeat" && number) r.repeat = v.get<int>();
        else {
          error = "route '" + route + "': unknown or mistyped member '" + k + "'";
          return std::nullopt;
        }
      }
      out[route].push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace pelmox::fake
