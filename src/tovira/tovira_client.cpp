/*
 * Implements ToviraClient's HTTP calls to a Tovira service and the parsing of their replies. Every
 * call goes through send, which joins the base address and the target, adds the bearer key and a
 * JSON content type when needed, and fetches with a body limit. Callers map a non-2xx status to an
 * Error with the status text, usually followed by the body decoded through its declared charset.
 * Successful bodies are parsed into typed results (search, ask) or a depth-checked JSON value
 * (search_json, categories, get). Typed parsing reports only the first member of a wrong type.
 * Free helpers build document-list queries and percent-encode text.
 */
#include "tovira/tovira_client.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "net/service_http.hpp"
#include "utils/json_depth.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

using json = nlohmann::json;

spdlog::logger& log() { return logger("tovira"); }

// Appended by convert once for each byte it cannot decode.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// ---- reading responses ----

// Reads one member of a JSON object into `out` when present; a wrong type is an error naming the member.
struct Reader {
  // err is shared by every read of a response, and fail keeps only the first message.
  const json& obj;
  std::optional<std::string>& err;

  const json* member(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  void fail(const char* key, const char* expected) const {
    if (!err) err = fmt::format("invalid type for `{}`: expected {}", key, expected);
  }
  // An absent member leaves `out` at its default; only a present member of the wrong type is an
  // error.
  void string(const char* key, std::string& out) const {
    if (const json* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  // Only unsigned values are accepted, so a negative or fractional offset is reported as a wrong
  // type.
  void unsigned_int(const char* key, std::uint64_t& out) const {
    if (const json* v = member(key)) {
      if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
      else fail(key, "an unsigned integer");
    }
  }
};

// A non-object hit gives a default KbHit plus the error, and reading continues with the next hit.
KbHit read_hit(const json& j, std::optional<std::string>& err) {
  KbHit h;
  if (!j.is_object()) {
    if (!err) err = "invalid type for a hit: expected an object";
    return h;
  }
  Reader r{j, err};
  r.string("chunk_id", h.chunk_id);
  r.string("doc_id", h.doc_id);
  r.string("doc_title", h.doc_title);
  r.string("doc_path", h.doc_path);
  r.string("chunk_content", h.chunk_content);
  r.unsigned_int("chunk_index", h.chunk_index);
  r.unsigned_int("start_offset", h.start_offset);
  r.unsigned_int("end_offset", h.end_offset);
  // The first non-string element stops the reading, but the strings before it stay in the hit.
  if (const json* v = r.member("category_path")) {
    if (!v->is_array()) {
      r.fail("category_path", "an array of strings");
    } else {
      for (const auto& item : *v) {
        if (!item.is_string()) {
          r.fail("category_path", "an array of strings");
          break;
        }
        h.category_path.push_back(item.get<std::string>());
      }
    }
  }
  if (const json* v = r.member("score")) {
    // Any JSON number, integer or not, is accepted and narrowed to float.
    if (v->is_number()) h.score = static_cast<float>(v->get<double>());
    else r.fail("score", "a number");
  }
  return h;
}

// A missing key gives an empty list with no error.
std::vector<KbHit> read_hits(const json& obj, const char* key, std::optional<std::string>& err) {
  std::vector<KbHit> hits;
  auto it = obj.find(key);
  if (it == obj.end()) return hits;
  if (!it->is_array()) {
    if (!err) err = fmt::format("invalid type for `{}`: expected an array", key);
    return hits;
  }
  // Every item is read even after an error, but the caller returns the first error rather than the
  // hits.
  for (const auto& item : *it) hits.push_back(read_hit(item, err));
  return hits;
}

// The body as a JSON object; with `unique_keys`, a key repeated within one object is an error.
Result<json> parse_object(std::string_view body, bool unique_keys) {
  // One key set per open object, so nesting does not count as repetition: {"a":{"a":1}} is
  // accepted.
  std::vector<std::set<std::string>> open;  // the keys seen in each object being read
  std::optional<std::string> duplicate;
  json::parser_callback_t seen = [&](int, json::parse_event_t event, json& parsed) {
    // Without unique_keys every event is kept; the library then keeps a single value for a
    // repeated key.
    if (!unique_keys) return true;
    // Only the first repeated key name is recorded, and the parse still runs to the end.
    if (event == json::parse_event_t::object_start) open.emplace_back();
    else if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (event == json::parse_event_t::key && !open.empty() && parsed.is_string() &&
             !open.back().insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    return true;
  };
  json j;
  try {
    j = json::parse(body.begin(), body.end(), seen);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  // Checked only after a successful parse, so a syntax error is reported in preference to a
  // duplicate.
  if (duplicate) return Error(fmt::format("duplicate field `{}`", *duplicate));
  if (!j.is_object()) return Error("invalid type: expected a JSON object");
  return j;
}

// ---- character sets ----

std::optional<std::string> charset_of(std::string_view content_type) {
  // Returns the charset value lowercased and unquoted; "text/plain; Charset = \"GBK\"" gives
  // "gbk".
  const std::string lower = ascii_lower(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    // Only a parameter named exactly "charset" counts: preceded by ";" (after optional spaces).
    std::size_t before = pos;
    while (before > 0 && (lower[before - 1] == ' ' || lower[before - 1] == '\t')) --before;
    // pos moves past each match before the checks, so a rejected match such as "x-charset=" lets
    // the search continue after it.
    pos = i;
    // A match at the very start, or one not preceded by ';', is not a parameter.
    if (before == 0 || lower[before - 1] != ';') continue;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    // The value runs to the next ';' or to the end of the header.
    std::size_t end = lower.find(';', i);
    std::string value(trim(std::string_view(lower).substr(i, end == std::string::npos ? std::string::npos : end - i)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// The iconv name for a charset label, or none when the text is read as UTF-8. The Chinese labels all decode
// as GB18030, the superset that covers what servers labelled GBK or GB2312 actually send; the Latin-1 family
// decodes as windows-1252, as browsers do.
std::optional<std::string> iconv_name(const std::string& label) {
  // Empty or over-long labels, or those with characters outside this set, are ignored, and such
  // text is read as UTF-8.
  if (label.empty() || label.size() > 40) return std::nullopt;
  for (char c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') return std::nullopt;
  static const std::set<std::string> utf8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  static const std::set<std::string> chinese = {"gbk",     "gb2312",   "x-gbk",    "gb_2312",  "gb_2312-80",
                                                "chinese", "csgb2312", "iso-ir-58", "gb18030", "cp936",
                                                "ms936",   "windows-936"};
  static const std::set<std::string> latin = {"iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "iso8859-1",
                                              "windows-1252", "cp1252", "x-cp1252"};
  // A UTF-8 label returns none, so the caller skips iconv and uses lossy_utf8.
  if (utf8.count(label)) return std::nullopt;
  if (chinese.count(label)) return std::string("GB18030");
  if (latin.count(label)) return std::string("CP1252");
  std::string upper = label;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Any other label is passed to iconv in upper case; a name iconv does not know makes convert
  // return none.
  return upper;
}

// Returns none only when iconv_open refuses the name; bad bytes in the input never fail the
// conversion.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // iconv moves both pointers forward, so whatever it converted before stopping is appended,
    // even on an error.
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r != static_cast<std::size_t>(-1)) continue;
    // E2BIG means only that the output buffer filled, and the loop goes on with a fresh one.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character for its first byte, then go on after it.
    out += kReplacement;
    ++in;
    --in_left;
    // Resets the conversion state, so the bytes after the skipped one are decoded from the initial
    // state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  // Flushes any pending shift sequence.
  iconv(cd, nullptr, nullptr, &o, &o_left);  // the shift back to the initial state of stateful encodings
  out.append(buf, sizeof buf - o_left);
  iconv_close(cd);
  return out;
}

// Bytes that would end the path or the query early, or that cannot stand in a URL at all, percent-encoded as a
// URL parser does; everything else (a "%XX" already there, "/", "&", "=") is sent as given.
std::string url_safe(std::string_view text, bool path) {
  // Used by get; "a b#c" becomes "a%20b%23c", and in a path '?' becomes %3F so the path cannot
  // start a query.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool encode = b <= 0x20 || b >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' ||
                        (path && (c == '?' || c == '`' || c == '{' || c == '}'));
    if (!encode) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Only 2xx counts as success; redirects and all other statuses become errors in the callers.
bool success(int status) { return status >= 200 && status <= 299; }

// With a max of 20, 0 becomes 1, 40 becomes 20 and 12 stays 12.
std::uint64_t clamp_top_k(std::uint64_t k, std::uint64_t max) { return k == 0 ? 1 : std::min(k, max); }

}  // namespace

json KbHit::to_json() const {
  // A NaN or infinite score is written as null.
  json s = nullptr;
  if (std::isfinite(score)) {
    // The float's own shortest decimal (0.855, not 0.85500001907...), as the service wrote it.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
    // If to_chars fails, the float is simply widened to double.
    s = ec == std::errc() ? std::strtod(std::string(buf, end).c_str(), nullptr) : static_cast<double>(score);
  }
  // All ten fields are always present, whether or not the service sent them.
  return json{{"category_path", category_path}, {"chunk_content", chunk_content}, {"chunk_id", chunk_id},
              {"chunk_index", chunk_index},     {"doc_id", doc_id},               {"doc_path", doc_path},
              {"doc_title", doc_title},         {"end_offset", end_offset},       {"score", std::move(s)},
              {"start_offset", start_offset}};
}

Result<KbSearchResp> parse_search_response(std::string_view body) {
  // Search responses tolerate repeated keys; only ask responses are parsed with the unique-key
  // check.
  auto parsed = parse_object(body, false);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  std::optional<std::string> err;
  KbSearchResp out;
  out.hits = read_hits(j, "hits", err);
  // A null context is treated as absent, and an earlier error from the hits takes precedence over
  // a wrong-typed context.
  if (auto it = j.find("context"); it != j.end() && !it->is_null()) {
    if (it->is_string()) out.context = it->get<std::string>();
    else if (!err) err = "invalid type for `context`: expected a string or null";
  }
  if (err) return Error(*err);
  return out;
}

Result<KbAskResp> parse_ask_response(std::string_view body) {
  // A repeated key anywhere in the ask response fails it as "duplicate field `name`".
  auto parsed = parse_object(body, true);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  std::optional<std::string> err;
  KbAskResp out;
  Reader{j, err}.string("answer", out.answer);
  // The answer's type error, if any, is kept in preference to an error from the sources.
  out.sources = read_hits(j, "sources", err);
  if (err) return Error(*err);
  return out;
}

Result<json> parse_json_answer(std::string_view body) {
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  // Values nested beyond kMaxAnswerDepth are rejected after parsing, even when the JSON is valid.
  if (json_deeper_than(j, kMaxAnswerDepth))
    return Error(fmt::format("answer nested deeper than {} levels", kMaxAnswerDepth));
  return j;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The b < 0x80 test keeps locale-dependent isalnum from passing high bytes through; "a b/é"
    // becomes "a%20b%2F%C3%A9".
    if (std::isalnum(b) && b < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string document_list_query(const std::optional<std::string>& category_id,
                                 const std::optional<std::string>& domain_id, const std::optional<std::string>& q,
                                 std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // Empty strings are skipped; only q is percent-encoded, while category_id and domain_id are
  // inserted as given.
  std::vector<std::string> parts;
  if (category_id && !category_id->empty()) parts.push_back("category_id=" + *category_id);
  if (domain_id && !domain_id->empty()) parts.push_back("domain_id=" + *domain_id);
  if (q && !q->empty()) parts.push_back("q=" + percent_encode(*q));
  // limit and offset appear whenever set, including 0; q "a b" with limit 10 gives
  // "q=a%20b&limit=10".
  if (limit) parts.push_back(fmt::format("limit={}", *limit));
  if (offset) parts.push_back(fmt::format("offset={}", *offset));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // Falls back to lossy_utf8 when there is no Content-Type, no charset, a UTF-8 label or a name
  // iconv refuses.
  std::optional<std::string> from;
  if (content_type)
    if (auto label = charset_of(*content_type)) from = iconv_name(*label);
  if (from)
    if (auto text = convert(body, *from)) return std::move(*text);
  return lossy_utf8(body);
}

ToviraClient::ToviraClient(std::string_view base_api, std::string api_key, HttpClientPtr http)
    : api_key_(std::move(api_key)), http_(http ? std::move(http) : service_http_client()) {
  std::string_view base = base_api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_url_ = std::string(base);
}

awaitable<Result<HttpResponse>> ToviraClient::send(std::string method, std::string path_and_query,
                                                   std::string body) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = base_url_ + path_and_query;
  // The key travels only in this header; what is logged is the method and the URL with credentials hidden.
  if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // The content type is sent only with a body, so the GET requests carry neither it nor a body.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  // Only the method and the redacted URL are logged, never the key or the body.
  log().debug("{} {}", req.method, redact_url(req.url));
  auto fetching = http_->fetch(std::move(req), kBodyLimit);
  co_return co_await std::move(fetching);
}

awaitable<Result<std::string>> ToviraClient::search_body(std::string query, std::uint64_t top_k) const {
  // The replace handler makes invalid UTF-8 in the query produce replacement characters instead of
  // throwing during dump.
  json body = {{"expand_graph", true}, {"query", std::move(query)}, {"top_k", clamp_top_k(top_k, kSearchMaxTopK)}};
  auto sending = send("POST", "/api/v1/search", body.dump(-1, ' ', false, json::error_handler_t::replace));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (!success(res->status))
    co_return Error(fmt::format("tovira search failed ({}): {}", status_text_for(res->status),
                                body_text(res->body, res->header("Content-Type"))));
  co_return std::move(res->body);
}

awaitable<Result<KbSearchResp>> ToviraClient::search(std::string query, std::uint64_t top_k) const {
  // A client with an empty base address answers with an empty result and no request.
  if (base_url_.empty()) co_return KbSearchResp{};
  auto searching = search_body(std::move(query), top_k);
  auto body = co_await std::move(searching);
  if (!body) co_return body.error();
  co_return parse_search_response(*body);
}

awaitable<Result<json>> ToviraClient::search_json(std::string query, std::uint64_t top_k) const {
  // The same shape as an empty search reply, so callers of the JSON form need no special case.
  if (base_url_.empty()) co_return json{{"context", nullptr}, {"hits", json::array()}};
  auto searching = search_body(std::move(query), top_k);
  auto body = co_await std::move(searching);
  if (!body) co_return body.error();
  co_return parse_json_answer(*body);
}

awaitable<Result<KbAskResp>> ToviraClient::ask(std::string query, std::uint64_t top_k) const {
  // An empty base address gives an empty answer with no sources, which the tool renders as empty
  // text.
  if (base_url_.empty()) co_return KbAskResp{};
  json body = {{"query", std::move(query)}, {"top_k", clamp_top_k(top_k, kAskMaxTopK)}};
  auto sending = send("POST", "/api/v1/ask", body.dump(-1, ' ', false, json::error_handler_t::replace));
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (!success(res->status))
    co_return Error(fmt::format("tovira ask failed ({}): {}", status_text_for(res->status),
                                body_text(res->body, res->header("Content-Type"))));
  // Parsed strictly: a repeated key, a wrong type or a body that is not an object makes the ask
  // fail.
  co_return parse_ask_response(res->body);
}

awaitable<Result<json>> ToviraClient::categories() const {
  auto sending = send("GET", "/api/v1/categories/tree", "");
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  // This failure message ends with the status number, not the decoded body.
  if (!success(res->status))
    co_return Error(fmt::format("tovira categories failed ({}): {}", status_text_for(res->status), res->status));
  co_return parse_json_answer(res->body);
}

awaitable<Result<json>> ToviraClient::get(std::string path, std::string query) const {
  if (base_url_.empty()) co_return Error("tovira 未配置");
  // The path and query are encoded separately, and '?' is added only when there is a query.
  std::string target = url_safe(path, true);
  if (!query.empty()) target += "?" + url_safe(query, false);
  auto sending = send("GET", std::move(target), "");
  auto res = co_await std::move(sending);
  if (!res) co_return res.error();
  if (!success(res->status))
    co_return Error(fmt::format("tovira {} failed ({}): {}", path, status_text_for(res->status),
                                body_text(res->body, res->header("Content-Type"))));
  co_return parse_json_answer(res->body);
}

ToviraClientPtr make_tovira_client(std::string_view base_api, std::string api_key) {
  // A blank address gives no client, which the slot and the tools treat as not configured; other
  // addresses are trimmed first.
  if (is_blank(base_api)) return nullptr;
  return std::make_shared<const ToviraClient>(trim(base_api), std::move(api_key));
}

}  // namespace pelmox
