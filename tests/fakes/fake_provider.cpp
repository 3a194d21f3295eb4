/*
 * Runs a scripted HTTP server on its own thread that answers OpenAI-style chat completion and
 * Ollama /api/chat requests. Tests queue ScriptedReply values, directly or from a JSON script
 * through try_parse_script. Each request takes the next reply under the Impl mutex and is
 * recorded, and plan() turns it into an Outgoing: status, headers, and either a whole body or a
 * Stream of Events. send_whole or send_stream then writes it, with optional delay, pacing, cutting
 * or hanging. start() binds and spawns accept_loop on a one-thread io_context; stop() stops, joins
 * and destroys that context, ending every connection.
 */
#include "fakes/fake_provider.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fakes/not_inherited.hpp"

namespace pelmox::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// A larger body gets a 413 and a larger header block a 431, after which serve_connection closes
// the connection.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Set again before each request is read, so it bounds both the wait for a next request and a
// request that arrives slowly.
constexpr auto kIdleLimit = std::chrono::seconds(120);   // a keep-alive connection nobody uses
constexpr auto kWriteLimit = std::chrono::seconds(30);   // a client that stopped reading
constexpr std::size_t kFragments = 4;                    // pieces a streamed text is cut into by default
// Unpaced output is written each time the pending batch reaches this size, so millions of counted
// events never sit in memory at once.
constexpr std::size_t kBatchBytes = 64 * 1024;           // an unpaced stream goes out in writes of about this
// add_counted builds a stamped event with this marker inside its text; stamped() records the
// marker's position and removes it.
constexpr const char* kStampMark = "@stamp@";            // where a stamped event's time goes, while building it
// Enforced in parse_reply, because whole_text joins one kCountedFragment per counted event into a
// single string.
constexpr int kMaxCounted = 10'000'000;                  // counted text events a script may ask for

// I/O completes with an (error_code, results) tuple instead of throwing, so every failure is a
// value the coroutines test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The replace handler writes invalid UTF-8 from scripted text as replacement characters instead of
// throwing in the middle of a reply.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ASCII-only lowering, used for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts text into up to `wanted` pieces at code point boundaries, so every piece stays valid UTF-8 on its own.
std::vector<std::string> fragments(const std::string& s, std::size_t wanted) {
  // Example: "héllo" is 6 bytes and 5 code points, and wanted 4 gives 4 parts. The cuts fall at
  // bytes 1, 3 and 4, giving "h", "é", "l", "lo". When moving a cut past continuation bytes
  // reaches the next cut, the empty piece is skipped, so fewer pieces can come out.
  std::vector<std::string> out;
  if (s.empty()) return out;
  auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) code_points += is_continuation(i) ? 0 : 1;
  // At least one part and never more than there are code points, so "ab" with wanted 4 gives two
  // pieces.
  std::size_t parts = std::max<std::size_t>(1, std::min(wanted, code_points));
  std::size_t start = 0;
  for (std::size_t k = 1; k <= parts; ++k) {
    std::size_t end = k == parts ? s.size() : s.size() * k / parts;
    while (end < s.size() && is_continuation(end)) ++end;
    if (end > start) {
      out.push_back(s.substr(start, end - start));
      start = end;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// What a stream sends of a text: the explicit pieces when there are any, else the text cut automatically.
std::vector<std::string> pieces_of(const std::string& whole, const std::vector<std::string>& explicit_pieces,
                                   int parts) {
  // Scripted pieces are used as they are; a fragments count of zero or less falls back to
  // kFragments.
  if (!explicit_pieces.empty()) return explicit_pieces;
  return fragments(whole, parts > 0 ? static_cast<std::size_t>(parts) : kFragments);
}

// Counted events count as text, so a reply with only counted events and tool calls still gets
// string content rather than null.
bool has_text(const ScriptedReply& r) {
  return !r.text.empty() || !r.text_fragments.empty() || r.stream_text_count > 0;
}

// The texts as a whole reply carries them.
std::string whole_text(const ScriptedReply& r) {
  // The whole text is followed by one kCountedFragment per counted event, so a whole reply carries
  // what the streamed one would.
  std::string out = r.text_fragments.empty() ? r.text : joined(r.text_fragments);
  out.reserve(out.size() + std::strlen(kCountedFragment) * static_cast<std::size_t>(std::max(0, r.stream_text_count)));
  for (int i = 0; i < r.stream_text_count; ++i) out += kCountedFragment;
  return out;
}

std::string whole_reasoning(const ScriptedReply& r) {
  return r.reasoning_fragments.empty() ? r.reasoning : joined(r.reasoning_fragments);
}

std::string whole_arguments(const ScriptedToolCall& tc) {
  return tc.argument_fragments.empty() ? tc.arguments : joined(tc.argument_fragments);
}

std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string reason_phrase(int status) {
  // A phrase beginning with '<' is treated as Beast's placeholder for an unknown code and becomes
  // "Unknown".
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return std::string(r);
}

std::string to_hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// "hello" becomes "5\r\nhello\r\n". Empty data would produce "0\r\n\r\n", the end of a chunked
// body, which is why EventCursor skips empty events.
std::string chunk(std::string_view data) {
  std::string out = to_hex(data.size());
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// A scripted finish reason wins; otherwise "tool_calls" when there are any calls, else "stop".
std::string finish_reason_of(const ScriptedReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "stop" : "tool_calls";
}

// Ollama sends arguments as a JSON value; text that is not JSON is passed on as a string so clients meet it too.
std::optional<ojson> native_arguments(const std::string& text) {
  // Empty text adds no arguments member; "{\"a\":1}" becomes an object; "x" becomes the JSON
  // string "x".
  if (text.empty()) return std::nullopt;
  ojson v = ojson::parse(text, nullptr, false);
  if (v.is_discarded()) return ojson(text);
  return v;
}

ojson native_tool_calls(const ScriptedReply& r) {
  ojson calls = ojson::array();
  for (const auto& tc : r.tool_calls) {
    ojson fn = {{"name", tc.name}};
    if (auto args = native_arguments(whole_arguments(tc))) fn["arguments"] = *args;
    calls.push_back({{"function", std::move(fn)}});
  }
  return calls;
}

// Either spelling is read, with the OpenAI name preferred: usage {"prompt_tokens":3} gives
// prompt_eval_count 3. A usage that is not an object adds nothing.
void add_native_counts(ojson& obj, const ScriptedReply& r) {
  if (!r.usage || !r.usage->is_object()) return;
  auto pick = [&](const char* a, const char* b) -> std::optional<json> {
    if (r.usage->contains(a)) return (*r.usage)[a];
    if (r.usage->contains(b)) return (*r.usage)[b];
    return std::nullopt;
  };
  if (auto v = pick("prompt_tokens", "prompt_eval_count")) obj["prompt_eval_count"] = *v;
  if (auto v = pick("completion_tokens", "eval_count")) obj["eval_count"] = *v;
}

// What one chat request is answered with, before it goes on the wire.
struct Context {
  std::string model;
  std::string completion_id;
  std::int64_t created = 0;
  // Filled by context_for with one id per tool call; openai_whole and openai_tool_deltas index it
  // by call position.
  std::vector<std::string> call_ids;  // one per scripted tool call
};

ojson openai_whole(const ScriptedReply& r, const Context& c) {
  ojson msg = {{"role", "assistant"}};
  // Content is null only when there are tool calls and no text of any kind; otherwise it is the
  // whole text, possibly "".
  if (!has_text(r) && !r.tool_calls.empty()) {
    msg["content"] = nullptr;
  } else {
    msg["content"] = whole_text(r);
  }
  if (!r.tool_calls.empty()) {
    ojson calls = ojson::array();
    for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
      calls.push_back({{"id", c.call_ids[i]},
                       {"type", "function"},
                       {"function",
                        {{"name", r.tool_calls[i].name}, {"arguments", whole_arguments(r.tool_calls[i])}}}});
    }
    msg["tool_calls"] = std::move(calls);
  }
  // Reasoning goes under the scripted key name and is left out when empty.
  if (std::string reasoning = whole_reasoning(r); !reasoning.empty()) msg[r.reasoning_key] = reasoning;
  ojson out = {{"id", c.completion_id},
               {"object", "chat.completion"},
               {"created", c.created},
               {"model", c.model},
               {"choices", ojson::array({{{"index", 0}, {"message", std::move(msg)},
                                          {"finish_reason", finish_reason_of(r)}}})}};
  if (r.usage) out["usage"] = *r.usage;
  return out;
}

// One event of a stream as it goes on the wire, sent `times` times in a row. A stamped event gets the send time
// inserted at `stamp_at` in every copy, so its text is only complete once it is written.
struct Event {
  std::string text;
  // Repeated copies let a counted run of n events stay a single Event instead of n strings.
  std::size_t times = 1;
  std::size_t stamp_at = std::string::npos;
};

// A stream is the body events, then the closing ones; a cut stream sends only part of the body.
struct Stream {
  // Kept apart from the body so cut and hanging streams can leave out the finish and end-of-stream
  // events.
  std::vector<Event> body;
  std::vector<Event> tail;
};

// Turns a built event holding kStampMark in its text into a stamped one.
Event stamped(std::string text, std::size_t times) {
  // rfind takes the last marker. Example: text `data: {"content":"@stamp@"}` keeps the part before
  // and after the marker, and stamp_at points to where it stood; append_event inserts the time
  // there.
  Event e{std::move(text), times};
  e.stamp_at = e.text.rfind(kStampMark);
  if (e.stamp_at != std::string::npos) e.text.erase(e.stamp_at, std::strlen(kStampMark));
  return e;
}

// The counted text events of a stream, built by `make` from the text of one of them.
template <class Make>
void add_counted(Stream& s, const ScriptedReply& r, Make make) {
  // A count of zero or less adds nothing; otherwise one event is sent n times.
  if (r.stream_text_count <= 0) return;
  const auto n = static_cast<std::size_t>(r.stream_text_count);
  if (r.stamp_text) {
    // make receives the marker as the content text, so the marker, and later the time digits that
    // replace it, sit inside a JSON string.
    s.body.push_back(stamped(make(kStampMark), n));
  } else {
    s.body.push_back(Event{make(kCountedFragment), n});
  }
}

// The events of each tool call in the shape `split` asks for, then merged call after call or alternating.
std::vector<ojson> openai_tool_deltas(const ScriptedReply& r, const Context& c) {
  std::vector<std::vector<ojson>> per_call;
  for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
    const auto& tc = r.tool_calls[i];
    // Pieces come from the explicit argument fragments or from the arguments cut into r.fragments
    // parts.
    const std::vector<std::string> pieces = pieces_of(tc.arguments, tc.argument_fragments, r.fragments);
    auto opening = [&](bool with_name, const std::string& arguments) {
      ojson fn = ojson::object();
      if (with_name) fn["name"] = tc.name;
      fn["arguments"] = arguments;
      return ojson{{"index", i}, {"id", c.call_ids[i]}, {"type", "function"}, {"function", std::move(fn)}};
    };
    // Later pieces carry explicit nulls for id, type and name, so a client merging deltas must
    // treat null as absent rather than as a new value.
    auto piece = [&](const std::string& f) {
      return ojson{{"index", i}, {"id", nullptr}, {"type", nullptr},
                   {"function", {{"name", nullptr}, {"arguments", f}}}};
    };
    std::vector<ojson> events;
    std::size_t first_piece = 0;
    switch (r.tool_call_split) {
      // header_first: an opening with the name and empty arguments, then every piece.
      case ToolCallSplit::header_first:
        events.push_back(opening(true, ""));
        break;
      // with_arguments: the first piece travels in the opening, and the rest follow.
      case ToolCallSplit::with_arguments:
        events.push_back(opening(true, pieces.empty() ? std::string() : pieces.front()));
        first_piece = 1;
        break;
      // name_alone: an opening without a name, a delta with only the name, then every piece.
      case ToolCallSplit::name_alone:
        events.push_back(opening(false, ""));
        events.push_back(ojson{{"index", i}, {"function", {{"name", tc.name}}}});
        break;
      // whole: all arguments in the opening and no pieces after it.
      case ToolCallSplit::whole:
        events.push_back(opening(true, whole_arguments(tc)));
        first_piece = pieces.size();
        break;
    }
    for (std::size_t k = first_piece; k < pieces.size(); ++k) events.push_back(piece(pieces[k]));
    per_call.push_back(std::move(events));
  }
  std::vector<ojson> out;
  if (!r.interleave_calls) {
    for (auto& events : per_call) {
      for (auto& e : events) out.push_back(std::move(e));
    }
    return out;
  }
  // Round k takes event k of every call, and left counts calls that still have an event k+1.
  // Example: call A with 3 events and B with 1 give A0, B0, A1, A2, and the loop ends after the
  // round where left is 0.
  for (std::size_t k = 0, left = r.tool_calls.size(); left > 0; ++k) {
    left = 0;
    for (auto& events : per_call) {
      if (k < events.size()) out.push_back(std::move(events[k]));
      if (k + 1 < events.size()) ++left;
    }
  }
  return out;
}

Stream openai_stream(const ScriptedReply& r, const Context& c) {
  Stream s;
  // Each event is a Server-Sent Events line "data: <json>" followed by a blank line.
  auto event = [&](ojson delta, ojson finish, const std::optional<json>& usage) {
    ojson e = {{"id", c.completion_id},
               {"object", "chat.completion.chunk"},
               {"created", c.created},
               {"model", c.model},
               {"choices", ojson::array({{{"index", 0}, {"delta", std::move(delta)},
                                          {"finish_reason", std::move(finish)}}})}};
    if (usage) e["usage"] = *usage;
    return "data: " + dump(e) + "\n\n";
  };
  auto add = [&](ojson delta) { s.body.push_back(Event{event(std::move(delta), nullptr, std::nullopt)}); };
  ojson role = {{"role", "assistant"}};
  // The role delta always comes first, with null content under the same rule as openai_whole.
  role["content"] = !has_text(r) && !r.tool_calls.empty() ? ojson(nullptr) : ojson("");
  add(std::move(role));
  // Order on the wire is fixed: role, reasoning pieces, text pieces, counted text, tool call
  // deltas.
  for (const auto& f : pieces_of(r.reasoning, r.reasoning_fragments, r.fragments)) add({{r.reasoning_key, f}});
  for (const auto& f : pieces_of(r.text, r.text_fragments, r.fragments)) add({{"content", f}});
  add_counted(s, r, [&](const char* text) { return event({{"content", text}}, nullptr, std::nullopt); });
  for (auto& d : openai_tool_deltas(r, c)) add({{"tool_calls", ojson::array({std::move(d)})}});
  // The tail is a final chunk with the finish reason and any usage, then the [DONE] line.
  s.tail.push_back(Event{event(ojson::object(), finish_reason_of(r), r.usage)});
  s.tail.push_back(Event{"data: [DONE]\n\n"});
  return s;
}

ojson ollama_message(std::string content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }

ojson ollama_whole(const ScriptedReply& r, const Context& c) {
  ojson msg = ollama_message(whole_text(r));
  if (std::string reasoning = whole_reasoning(r); !reasoning.empty()) msg["thinking"] = reasoning;
  if (!r.tool_calls.empty()) msg["tool_calls"] = native_tool_calls(r);
  // done_reason defaults to "stop" even when tool calls are present, unlike finish_reason_of.
  ojson out = {{"model", c.model}, {"created_at", rfc3339_now()}, {"message", std::move(msg)},
               {"done_reason", r.finish_reason.empty() ? "stop" : r.finish_reason}, {"done", true}};
  add_native_counts(out, r);
  return out;
}

Stream ollama_stream(const ScriptedReply& r, const Context& c) {
  Stream s;
  // One timestamp is shared by every line of the stream.
  const std::string at = rfc3339_now();
  auto line = [&](ojson msg) {
    ojson o = {{"model", c.model}, {"created_at", at}, {"message", std::move(msg)}, {"done", false}};
    return dump(o) + "\n";
  };
  for (const auto& f : pieces_of(r.reasoning, r.reasoning_fragments, r.fragments)) {
    ojson msg = ollama_message("");
    msg["thinking"] = f;
    s.body.push_back(Event{line(std::move(msg))});
  }
  for (const auto& f : pieces_of(r.text, r.text_fragments, r.fragments)) {
    s.body.push_back(Event{line(ollama_message(f))});
  }
  add_counted(s, r, [&](const char* text) { return line(ollama_message(text)); });
  // All tool calls go out in one line after the text.
  if (!r.tool_calls.empty()) {
    ojson msg = ollama_message("");
    msg["tool_calls"] = native_tool_calls(r);
    s.body.push_back(Event{line(std::move(msg))});
  }
  // The last line has an empty message, done set to true, and any token counts.
  ojson last = {{"model", c.model}, {"created_at", at}, {"message", ollama_message("")},
                {"done_reason", r.finish_reason.empty() ? "stop" : r.finish_reason}, {"done", true}};
  add_native_counts(last, r);
  s.tail.push_back(Event{dump(last) + "\n"});
  return s;
}

// Raw stream bodies keep their line structure on the wire when paced, so pacing is visible to the client.
std::vector<Event> split_lines(const std::string& s) {
  // Example: "a\nb" becomes "a\n" and "b". Each line keeps its line feed, and an unterminated
  // final piece is kept as well.
  std::vector<Event> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(Event{s.substr(start, end - start)});
    start = end;
  }
  return out;
}

ojson recorded_to_json(const RecordedRequest& r) {
  ojson headers = ojson::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  return {{"method", r.method}, {"target", r.target}, {"headers", std::move(headers)}, {"body", r.body}};
}

}  // namespace

struct FakeProvider::Impl {
  mutable std::mutex mu;
  std::vector<ScriptedReply> queue;
  std::size_t pos = 0;
  // Reset to 0 whenever pos moves on or the queue is replaced.
  int served = 0;  // times queue[pos] has been served
  // When set, the queue wraps to its start instead of falling back once it is used up.
  bool loop = false;
  ScriptedReply fallback;
  std::vector<RecordedRequest> recorded;
  // When false, requests are neither stored nor listed, but they are still served.
  bool recording = true;
  // These counters number generated call ids and completion ids; script() does not reset them, so
  // ids keep increasing across scripts.
  unsigned long next_call = 1;
  unsigned long next_completion = 1;

  // Only touched by the owning thread (start/stop are not meant to race each other).
  std::unique_ptr<asio::io_context> ioc;
  std::thread thread;
  unsigned short port = 0;
  std::string host = "127.0.0.1";
  // The message of the last failed start(), cleared at each start.
  std::string error;

  // Answers every request once the queue is used up, unless set_fallback replaces it.
  Impl() { fallback.text = "ok"; }

  // Returns a copy, so echo_user's edits never reach the queue. Example: queue [A with repeat 2,
  // B] serves A, A, B, then the fallback, or A again when looping. A repeat of zero or less counts
  // as 1.
  ScriptedReply next_reply() {
    std::lock_guard lock(mu);
    if (pos >= queue.size()) return fallback;
    ScriptedReply r = queue[pos];
    if (++served >= std::max(1, r.repeat)) {
      ++pos;
      served = 0;
      if (loop && pos >= queue.size()) pos = 0;
    }
    return r;
  }

  Context context_for(const ScriptedReply& r, const json& request) {
    Context c;
    auto m = request.find("model");
    // The request's model is echoed when it is a string; otherwise "fake-model".
    c.model = m != request.end() && m->is_string() ? m->get<std::string>() : "fake-model";
    c.created = static_cast<std::int64_t>(std::time(nullptr));
    // Ids are taken under the lock so concurrent requests get distinct ones; a scripted call id is
    // used as is.
    std::lock_guard lock(mu);
    c.completion_id = "chatcmpl-" + std::to_string(next_completion++);
    for (const auto& tc : r.tool_calls) c.call_ids.push_back(tc.id.empty() ? "call_" + std::to_string(next_call++) : tc.id);
    return c;
  }

  void record(RecordedRequest r) {
    std::lock_guard lock(mu);
    if (recording) recorded.push_back(std::move(r));
  }

  std::string requests_json() const {
    ojson arr = ojson::array();
    std::lock_guard lock(mu);
    for (const auto& r : recorded) arr.push_back(recorded_to_json(r));
    return dump(arr);
  }
};

namespace {

using Impl = FakeProvider::Impl;
using Request = http::request<http::string_body>;

asio::awaitable<bool> write_text(beast::tcp_stream& stream, const std::string& text) {
  // The deadline is renewed for every write, so a client that stops reading fails that write after
  // kWriteLimit.
  stream.expires_after(kWriteLimit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
  co_return !ec;
}

asio::awaitable<void> pause(int ms) {
  // Zero or negative means no wait; a timer error is ignored, and the coroutine simply resumes.
  if (ms <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(use_tuple);
}

std::string head(int status, const std::string& content_type, std::optional<std::size_t> length, bool chunked,
                 bool keep_alive, const std::map<std::string, std::string>& extra = {}) {
  // Statuses outside 100-999 are sent as 500 so the status line stays three digits.
  if (status < 100 || status > 999) status = 500;
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  h += "Server: pelmox-fake\r\n";
  // Scripted headers are written before the built ones, so a scripted header with a built name
  // appears twice rather than replacing it.
  for (const auto& [name, value] : extra) h += name + ": " + value + "\r\n";
  h += "Content-Type: " + content_type + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) h += "Transfer-Encoding: chunked\r\n";
  if (content_type == "text/event-stream") h += "Cache-Control: no-cache\r\n";
  h += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// How one request is answered, decided before anything is written. The coroutines below only put it on the wire
// (the compiler mishandles temporaries inside co_await expressions, so they take this by reference).
struct Outgoing {
  // Waited before any byte of the reply is written.
  int delay_ms = 0;
  bool streamed = false;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;  // whole replies
  Stream events;     // streamed replies
  int chunk_delay_ms = 0;
  bool cut = false;
  // Number of events to send, counting the tail too; it takes precedence over cut in send_stream.
  std::optional<int> cut_after;
  // Send the partial reply, then keep the connection open until the client or stop() ends it.
  bool hang = false;
  bool keep_alive = true;
  // Set for HTTP/1.0 requests; streams then go out unframed and the connection closes.
  bool http10 = false;
  std::map<std::string, std::string> headers;
};

// A hanging reply: the connection stays open, its body unfinished, until the client goes away (the read fails) or
// the provider stops (the io_context goes, and this frame with it). Whatever the client sends meanwhile is dropped.
asio::awaitable<void> hold_open(beast::tcp_stream& stream) {
  // Without this, the write deadline still set would end the hold after kWriteLimit.
  stream.expires_never();
  std::array<char, 512> sink{};
  for (;;) {
    auto buf = asio::buffer(sink);
    auto [ec, n] = co_await stream.async_read_some(buf, use_tuple);
    if (ec) co_return;
  }
}

// Walks the events of a stream in order, each copy of a repeated event in turn, up to a number of events.
class EventCursor {
 public:
  // Example: events [x sent twice, an empty event, y] with limit 3 give x, x, then nullptr. The
  // empty event uses up the last count, so y is never sent.
  EventCursor(const std::vector<Event>& events, std::size_t limit) : events_(events), left_(limit) {}

  // The next event to send, or nullptr at the end. Empty events are passed over (an empty chunk would read as
  // the end of the body) but count against the limit.
  const Event* next() {
    while (left_ > 0 && index_ < events_.size()) {
      const Event& e = events_[index_];
      if (copy_ >= e.times) {
        ++index_;
        copy_ = 0;
        continue;
      }
      ++copy_;
      --left_;
      if (!e.text.empty()) return &e;
    }
    return nullptr;
  }

 private:
  const std::vector<Event>& events_;
  std::size_t left_;
  std::size_t index_ = 0;
  std::size_t copy_ = 0;
};

std::size_t event_count(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.times;
  return n;
}

// Appends the event's text, with the present time where it is stamped.
void append_event(std::string& out, const Event& e) {
  // The time is steady_clock nanoseconds since its epoch, taken when the event is appended. In an
  // unpaced batch that is when it joined the batch, not when it left.
  if (e.stamp_at == std::string::npos) {
    out += e.text;
    return;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  out.append(e.text, 0, e.stamp_at);
  out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  out.append(e.text, e.stamp_at);
}

// Both return whether the connection may carry another request.
asio::awaitable<bool> send_whole(beast::tcp_stream& stream, const Outgoing& out) {
  // A cut or hanging reply still declares the full Content-Length but sends only the first half of
  // the body, so the client sees a short body.
  const bool partial = out.cut || out.hang;
  const bool keep = out.keep_alive && !partial;
  std::string wire = head(out.status, out.content_type, out.body.size(), false, keep, out.headers);
  wire += partial ? out.body.substr(0, out.body.size() / 2) : out.body;
  bool ok = co_await write_text(stream, wire);
  if (ok && out.hang) co_await hold_open(stream);
  co_return ok && keep;
}

// out is taken by non-const reference because the events are moved out of it.
asio::awaitable<bool> send_stream(beast::tcp_stream& stream, Outgoing& out) {
  // An HTTP/1.0 client gets the body unframed and the end of the connection as its end.
  const bool chunked = !out.http10;
  // Which events go out: all of them; a number of them; half the body; or, hanging, the body without its end.
  std::vector<Event> events = std::move(out.events.body);
  // Four outcomes. With cut_after, the first N events of body plus tail. With cut, half the body
  // rounded up (5 events give 3) and no tail. When hanging, the whole body and no tail. Otherwise
  // everything.
  std::size_t limit = event_count(events);
  if (out.cut_after) {
    for (auto& t : out.events.tail) events.push_back(std::move(t));
    limit = static_cast<std::size_t>(std::max(0, *out.cut_after));
  } else if (out.cut) {
    limit = (limit + 1) / 2;
  } else if (!out.hang) {
    for (auto& t : out.events.tail) events.push_back(std::move(t));
    limit = event_count(events);
  }
  const bool ends = !out.cut_after && !out.cut && !out.hang;
  // Keep-alive only when the stream ends with a last chunk; unframed HTTP/1.0 bodies end only when
  // the connection closes.
  const bool keep = out.keep_alive && chunked && ends;
  auto frame = [&](const std::string& data) { return chunked ? chunk(data) : data; };
  const std::string last_chunk = "0\r\n\r\n";
  EventCursor cursor(events, limit);

  // No Content-Length is sent; the length comes from chunking or from closing the connection.
  std::string wire = head(200, out.content_type, std::nullopt, chunked, keep, out.headers);
  if (out.chunk_delay_ms <= 0) {
    // Unpaced: as few writes as possible, so serving costs the client little time; a long stream goes out in
    // batches rather than being built whole first.
    std::string batch;
    while (const Event* e = cursor.next()) {
      append_event(batch, *e);
      if (batch.size() < kBatchBytes) continue;
      wire += frame(batch);
      batch.clear();
      // Any failed write ends the connection.
      if (!co_await write_text(stream, wire)) co_return false;
      wire.clear();
    }
    // The remaining batch stays in wire and goes out in one write together with the last chunk.
    if (!batch.empty()) wire += frame(batch);
  } else {
    // Paced: every event is a write (and an HTTP chunk) of its own, so the client sees them arrive one by one.
    if (!co_await write_text(stream, wire)) co_return false;
    wire.clear();
    std::string piece;
    bool first = true;
    while (const Event* e = cursor.next()) {
      // The pause comes between events, never before the first one.
      if (!first) co_await pause(out.chunk_delay_ms);
      first = false;
      piece.clear();
      append_event(piece, *e);
      std::string framed = frame(piece);
      if (!co_await write_text(stream, framed)) co_return false;
    }
  }
  // Only a complete stream gets the last chunk; cut and hanging streams stop without it, leaving
  // the body unfinished.
  if (ends && chunked) wire += last_chunk;
  if (!wire.empty() && !co_await write_text(stream, wire)) co_return false;
  if (out.hang) co_await hold_open(stream);
  co_return keep;
}

std::string error_json(bool ollama, int status, const std::string& message) {
  // The Ollama form is {"error": message}. The OpenAI form types errors by status: 503 gives
  // server_error and 400 gives invalid_request_error.
  if (ollama) return dump(ojson{{"error", message}});
  ojson err = {{"message", message}, {"type", status >= 500 ? "server_error" : "invalid_request_error"},
               {"code", status}};
  return dump(ojson{{"error", std::move(err)}});
}

Outgoing plain(int status, std::string body, bool keep_alive) {
  Outgoing out;
  out.status = status;
  out.body = std::move(body);
  out.keep_alive = keep_alive;
  return out;
}

RecordedRequest to_record(const Request& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& field : req.base()) {
    // Names are lowered, and repeated headers are joined with ", ": two "X-A" headers with values
    // 1 and 2 record "1, 2".
    auto name = lower(field.name_string());
    auto [it, fresh] = rec.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  rec.body = req.body();
  rec.at = std::chrono::steady_clock::now();
  return rec;
}

// Brings the request's last user message (OpenAI and Ollama messages alike) into the reply: every "{user}" in the
// tool calls' arguments becomes it, written as the content of a JSON string; an answer without tool calls ends
// with it.
void echo_user(ScriptedReply& r, const json& request) {
  // Only the newest user message is used; if its content is not a string, the text stays "".
  std::string user;
  if (auto messages = request.find("messages"); messages != request.end() && messages->is_array()) {
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!it->is_object() || it->value("role", "") != "user") continue;
      if (auto content = it->find("content"); content != it->end() && content->is_string()) {
        user = content->get<std::string>();
      }
      break;
    }
  }
  const std::string quoted = json(user).dump();
  // The JSON-quoted text without its outer quotes: user text `say "hi"` becomes `say \"hi\"`, so
  // arguments stay valid JSON after the replacement.
  const std::string escaped = quoted.substr(1, quoted.size() - 2);
  auto fill = [&](std::string& text) {
    constexpr std::string_view mark = "{user}";
    // The search resumes after the inserted text, so user text containing "{user}" is not replaced
    // again.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + escaped.size())) {
      text.replace(at, mark.size(), escaped);
    }
  };
  for (auto& call : r.tool_calls) {
    fill(call.arguments);
    for (auto& piece : call.argument_fragments) fill(piece);
  }
  // With tool calls, the text is left as scripted.
  if (!r.tool_calls.empty()) return;
  if (r.text_fragments.empty()) {
    r.text += user;
  } else {
    // With explicit fragments, the user text becomes one more fragment, so streamed pieces stay as
    // scripted.
    r.text_fragments.push_back(user);
  }
}

Outgoing plan(Impl& impl, const Request& req) {
  const bool keep_alive = req.keep_alive();
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));

  // The query string is ignored; this listing is answered before recording, so it never appears in
  // its own output.
  if (req.method() == http::verb::get && path == "/_requests") return plain(200, impl.requests_json(), keep_alive);
  impl.record(to_record(req));

  const bool post = req.method() == http::verb::post;
  // Any path ending in /chat/completions counts, such as /v1/chat/completions.
  const bool openai = post && ends_with(path, "/chat/completions");
  const bool ollama = post && path == "/api/chat";
  // The 404 body uses the Ollama error form for every path.
  if (!openai && !ollama) return plain(404, error_json(true, 404, "not found: " + path), keep_alive);

  json request = json::parse(req.body(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return plain(400, error_json(ollama, 400, "request body is not a JSON object"), keep_alive);
  }
  auto flag = request.find("stream");
  const bool has_flag = flag != request.end() && flag->is_boolean();
  // OpenAI streams only with "stream": true, and Ollama streams unless "stream": false; a
  // non-boolean value counts as absent.
  const bool streaming = openai ? (has_flag && flag->get<bool>()) : !(has_flag && !flag->get<bool>());

  // Only requests that reach this point use up a scripted reply; 404 and 400 answers leave the
  // queue alone.
  ScriptedReply r = impl.next_reply();
  if (r.echo_user) echo_user(r, request);
  // Ids are assigned even for scripted errors, so those also advance the counters.
  Context ctx = impl.context_for(r, request);
  Outgoing out;
  out.delay_ms = r.delay_ms;
  out.status = r.status;
  out.chunk_delay_ms = r.chunk_delay_ms;
  out.cut = r.cut;
  out.cut_after = r.cut_after;
  out.hang = r.hang;
  out.keep_alive = keep_alive;
  out.http10 = req.version() < 11;
  out.headers = r.headers;
  const std::string stream_type = openai ? "text/event-stream" : "application/x-ndjson";

  if (r.raw_body) {
    if (streaming) out.content_type = stream_type;
    if (r.status == 200 && streaming) {
      out.streamed = true;
      // Paced or counted raw bodies are split into lines so each line is one event; otherwise the
      // body is a single event, and an empty body gives none.
      if (r.chunk_delay_ms > 0 || r.cut_after) {
        out.events.body = split_lines(*r.raw_body);  // cut_after counts lines of a raw body
      } else if (!r.raw_body->empty()) {
        out.events.body.push_back(Event{*r.raw_body});
      }
      // Example: one 10-byte piece is cut to 5 bytes and an empty event is added. The count of 2
      // then gives a limit of (2+1)/2 = 1, which sends the half.
      if (r.cut && !r.cut_after && out.events.body.size() == 1) {
        // One piece cannot be cut by count; send its first half.
        out.events.body[0].text.resize(out.events.body[0].text.size() / 2);
        out.events.body.push_back(Event{});
      }
    } else {
      // A raw body that is not a streamed 200 goes out whole, with the scripted status.
      out.body = *r.raw_body;
    }
    return out;
  }
  // Non-200 replies are never streamed; the scripted body wins over the generated error JSON.
  if (r.status != 200) {
    out.body = r.body.empty() ? error_json(ollama, r.status, "scripted error " + std::to_string(r.status)) : r.body;
    return out;
  }
  if (streaming) {
    out.streamed = true;
    out.content_type = stream_type;
    out.events = openai ? openai_stream(r, ctx) : ollama_stream(r, ctx);
    return out;
  }
  out.body = dump(openai ? openai_whole(r, ctx) : ollama_whole(r, ctx));
  return out;
}

asio::awaitable<bool> handle(Impl& impl, beast::tcp_stream& stream, const Request& req) {
  Outgoing out = plan(impl, req);
  // The delay follows plan(), so the request is recorded and its reply chosen when it arrives.
  co_await pause(out.delay_ms);
  if (out.streamed) co_return co_await send_stream(stream, out);
  co_return co_await send_whole(stream, out);
}

asio::awaitable<void> serve_connection(Impl& impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A new parser for each request, with the limits set again, because a parser reads one
      // message.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // Oversized requests get a refusal with Connection: close, and the loop ends.
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        const bool body = ec == http::error::body_limit;
        Outgoing refusal = plain(body ? 413 : 431,
                                 error_json(false, body ? 413 : 431,
                                            body ? "request body too large" : "request header too large"),
                                 false);
        co_await send_whole(stream, refusal);
        break;
      }
      if (ec) break;
      // handle() returns false when the reply closes the connection, such as cut, hung or
      // non-keep-alive replies.
      bool again = co_await handle(impl, stream, parser.get());
      if (!again) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_provider: connection failed: %s\n", e.what());
  }
  beast::error_code ignored;
  // Shuts down the sending side first so the client sees an orderly end of data before the close;
  // errors are ignored.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(Impl& impl, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // A cancelled accept ends the loop; any other error retries after a pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: give connections a moment to finish instead of spinning.
      co_await pause(20);
      continue;
    }
    not_inherited(socket.native_handle());
    beast::error_code ignored;
    // Small event writes go out without waiting to be coalesced; a failure to set the option is
    // ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection runs detached on the same executor, and serve_connection catches its own
    // exceptions.
    asio::co_spawn(acceptor.get_executor(), serve_connection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeProvider::FakeProvider() : impl_(std::make_shared<Impl>()) {}

FakeProvider::~FakeProvider() { stop(); }

unsigned short FakeProvider::start(unsigned short port, std::string host) {
  // While running, start() returns the current port and ignores its arguments.
  if (impl_->ioc) return impl_->port;
  impl_->error.clear();
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    impl_->error = "bad host address '" + host + "': " + ec.message();
    return 0;
  }
  // The context is run by a single thread, so connection handlers never run at once; the mutex is
  // there for the test thread.
  auto ioc = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*ioc);
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) not_inherited(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return 0;
  }
  // With port 0 the system picks one, and the real port is read back here.
  impl_->port = acceptor.local_endpoint(ec).port();
  // IPv6 hosts are bracketed for URLs: "::1" becomes "[::1]".
  impl_->host = address.is_v6() ? "[" + host + "]" : host;
  // The loop is spawned before the thread starts and begins running once ctx->run() is called.
  asio::co_spawn(*ioc, accept_loop(*impl_, std::move(acceptor)), asio::detached);
  impl_->ioc = std::move(ioc);
  impl_->thread = std::thread([ctx = impl_->ioc.get()] {
    try {
      ctx->run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_provider: server loop ended: %s\n", e.what());
    }
  });
  return impl_->port;
}

void FakeProvider::stop() {
  // Does nothing when not running, so calling it twice, or from the destructor after an explicit
  // stop, is harmless.
  if (!impl_->ioc) return;
  impl_->ioc->stop();
  // Joined before the reset so the context is no longer running when it is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the context destroys the suspended connection coroutines, closing their sockets.
  impl_->ioc.reset();
}

void FakeProvider::script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces the queue and rewinds it; recorded requests, the fallback and the id counters are
  // left alone.
  impl_->queue = std::move(replies);
  impl_->pos = 0;
  impl_->served = 0;
}

void FakeProvider::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeProvider::set_loop(bool loop) {
  std::lock_guard lock(impl_->mu);
  impl_->loop = loop;
}

void FakeProvider::set_recording(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->recording = on;
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

void FakeProvider::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

unsigned short FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::base_url() const { return ollama_url() + "/v1"; }

std::string FakeProvider::ollama_url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }

std::string FakeProvider::last_error() const { return impl_->error; }

// ---- script format ----

namespace {

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

template <class T>
bool read_member(const json& obj, const char* key, T& out, std::string& error, const std::string& where) {
  // An absent key leaves out unchanged and succeeds, so defaults hold.
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fail(error, where + ": \"" + key + "\" must be a string");
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(error, where + ": \"" + key + "\" must be true or false");
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) return fail(error, where + ": \"" + key + "\" must be an integer");
    auto v = it->get<std::int64_t>();
    // Integers must lie in 0 to 1e9: "delay_ms": -5 is refused as out of range.
    if (v < 0 || v > 1'000'000'000) return fail(error, where + ": \"" + key + "\" is out of range");
    out = static_cast<int>(v);
  }
  return true;
}

// A list of texts, such as the pieces of a streamed text.
bool read_texts(const json& obj, const char* key, std::vector<std::string>& out, std::string& error,
                const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_array()) return fail(error, where + ": \"" + key + "\" must be an array of strings");
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(error, where + ": \"" + key + "\" must be an array of strings");
    out.push_back(v.get<std::string>());
  }
  return true;
}

// A text and its explicit pieces say the same thing twice; which one was meant cannot be guessed.
bool one_of(bool whole, bool pieces, const char* a, const char* b, std::string& error, const std::string& where) {
  // An empty text counts as not given, so "text": "" beside text_fragments is accepted.
  if (whole && pieces) return fail(error, where + ": \"" + std::string(a) + "\" and \"" + b + "\" exclude each other");
  return true;
}

bool parse_tool_call(const json& j, ScriptedToolCall& out, std::string& error, const std::string& where) {
  if (!j.is_object()) return fail(error, where + " must be an object");
  for (const auto& [k, v] : j.items()) {
    if (k != "name" && k != "arguments" && k != "id" && k != "argument_fragments") {
      return fail(error, where + ": unknown member \"" + k + "\"");
    }
  }
  if (!j.contains("name")) return fail(error, where + ": \"name\" is missing");
  if (!read_member(j, "name", out.name, error, where) || !read_member(j, "id", out.id, error, where) ||
      !read_texts(j, "argument_fragments", out.argument_fragments, error, where)) {
    return false;
  }
  if (auto a = j.find("arguments"); a != j.end()) {
    // Non-string arguments are dumped as JSON text: {"a":1} becomes the string {"a":1}.
    out.arguments = a->is_string() ? a->get<std::string>() : dump(*a);
  }
  return one_of(!out.arguments.empty(), !out.argument_fragments.empty(), "arguments", "argument_fragments", error,
                where);
}

bool parse_split(const json& obj, ToolCallSplit& out, std::string& error, const std::string& where) {
  static const std::pair<const char*, ToolCallSplit> names[] = {{"header_first", ToolCallSplit::header_first},
                                                                 {"with_arguments", ToolCallSplit::with_arguments},
                                                                 {"name_alone", ToolCallSplit::name_alone},
                                                                 {"whole", ToolCallSplit::whole}};
  std::string name;
  // When absent, the split stays at its default.
  if (!obj.contains("tool_call_split")) return true;
  if (!read_member(obj, "tool_call_split", name, error, where)) return false;
  for (const auto& [n, v] : names) {
    if (name == n) {
      out = v;
      return true;
    }
  }
  return fail(error, where + ": \"tool_call_split\" must be one of header_first, with_arguments, name_alone, whole");
}

bool parse_reply(const json& j, ScriptedReply& r, std::string& error, const std::string& where) {
  static const char* known[] = {"status",
                                "body",
                                "text",
                                "reasoning",
                                "reasoning_key",
                                "tool_calls",
                                "delay_ms",
                                "chunk_delay_ms",
                                "cut",
                                "raw_body",
                                "usage",
                                "repeat",
                                "finish_reason",
                                "text_fragments",
                                "reasoning_fragments",
                                "fragments",
                                "tool_call_split",
                                "interleave_calls",
                                "stream_text_count",
                                "stamp_text",
                                "cut_after",
                                "hang",
                                "echo_user",
                                "headers"};
  if (!j.is_object()) return fail(error, where + " must be an object");
  // A misspelt member is reported as unknown rather than ignored.
  for (const auto& [k, v] : j.items()) {
    if (std::find(std::begin(known), std::end(known), k) == std::end(known)) {
      return fail(error, where + ": unknown member \"" + k + "\"");
    }
  }
  if (!read_member(j, "status", r.status, error, where) || !read_member(j, "body", r.body, error, where) ||
      !read_member(j, "text", r.text, error, where) || !read_member(j, "reasoning", r.reasoning, error, where) ||
      !read_member(j, "reasoning_key", r.reasoning_key, error, where) ||
      !read_member(j, "delay_ms", r.delay_ms, error, where) ||
      !read_member(j, "chunk_delay_ms", r.chunk_delay_ms, error, where) ||
      !read_member(j, "cut", r.cut, error, where) || !read_member(j, "repeat", r.repeat, error, where) ||
      !read_member(j, "finish_reason", r.finish_reason, error, where) ||
      !read_texts(j, "text_fragments", r.text_fragments, error, where) ||
      !read_texts(j, "reasoning_fragments", r.reasoning_fragments, error, where) ||
      !read_member(j, "fragments", r.fragments, error, where) || !parse_split(j, r.tool_call_split, error, where) ||
      !read_member(j, "interleave_calls", r.interleave_calls, error, where) ||
      !read_member(j, "stream_text_count", r.stream_text_count, error, where) ||
      !read_member(j, "stamp_text", r.stamp_text, error, where) || !read_member(j, "hang", r.hang, error, where) ||
      !read_member(j, "echo_user", r.echo_user, error, where)) {
    return false;
  }
  // cut_after goes through a plain int because the field is optional and stays unset when absent.
  if (j.contains("cut_after")) {
    int n = 0;
    if (!read_member(j, "cut_after", n, error, where)) return false;
    r.cut_after = n;
  }
  if (!one_of(!r.text.empty(), !r.text_fragments.empty(), "text", "text_fragments", error, where) ||
      !one_of(!r.reasoning.empty(), !r.reasoning_fragments.empty(), "reasoning", "reasoning_fragments", error,
              where)) {
    return false;
  }
  // A whole reply carries the counted text joined, so its size is bounded here.
  if (r.stream_text_count > kMaxCounted) {
    return fail(error, where + ": \"stream_text_count\" is above " + std::to_string(kMaxCounted));
  }
  if (r.stamp_text && r.stream_text_count == 0) {
    return fail(error, where + ": \"stamp_text\" stamps the counted text and needs \"stream_text_count\"");
  }
  // read_member already refused negative values; this narrows status to what head() can send
  // unchanged.
  if (r.status < 100 || r.status > 999) return fail(error, where + ": \"status\" must be an HTTP status (100-999)");
  if (auto it = j.find("raw_body"); it != j.end()) {
    if (!it->is_string()) return fail(error, where + ": \"raw_body\" must be a string");
    r.raw_body = it->get<std::string>();
  }
  // "usage": null counts as absent.
  if (auto it = j.find("usage"); it != j.end() && !it->is_null()) r.usage = *it;
  if (auto it = j.find("headers"); it != j.end()) {
    if (!it->is_object()) return fail(error, where + ": \"headers\" must be an object of strings");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return fail(error, where + ": \"headers\" must be an object of strings");
      r.headers[name] = value.get<std::string>();
    }
  }
  if (auto it = j.find("tool_calls"); it != j.end()) {
    if (!it->is_array()) return fail(error, where + ": \"tool_calls\" must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      ScriptedToolCall tc;
      // Errors name the path, such as "reply 2.tool_calls[0]: \"name\" is missing".
      if (!parse_tool_call((*it)[i], tc, error, where + ".tool_calls[" + std::to_string(i) + "]")) return false;
      r.tool_calls.push_back(std::move(tc));
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<ScriptedReply>> try_parse_script(const json& j, std::string& error) {
  const json* list = &j;
  // Accepts a bare array or an object whose only member is "replies".
  if (j.is_object()) {
    auto it = j.find("replies");
    if (it == j.end() || j.size() != 1) {
      error = "script object must have exactly one member, \"replies\"";
      return std::nullopt;
    }
    list = &*it;
  }
  if (!list->is_array()) {
    error = "script must be an array of replies";
    return std::nullopt;
  }
  std::vector<ScriptedReply> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ScriptedReply r;
    // Stops at the first bad reply; error then holds that reply's message.
    if (!parse_reply((*list)[i], r, error, "reply " + std::to_string(i))) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ScriptedReply> parse_script(const json& j) {
  std::string error;
  auto replies = try_parse_script(j, error);
  // The throwing form, for scripts built in test code.
  if (!replies) throw std::invalid_argument(error);
  return std::move(*replies);
}

ScriptedReply stream_deltas_reply(int count, bool stamp) {
  ScriptedReply r;
  r.stream_text_count = std::max(0, count);
  // Stamping only with a positive count, the same rule parse_reply enforces.
  r.stamp_text = stamp && count > 0;
  return r;
}

// rounds replies that each make a single tool call, then one reply with the text "done"; 0 rounds
// gives just "done".
std::vector<ScriptedReply> tool_rounds_script(int rounds) {
  std::vector<ScriptedReply> out;
  for (int i = 0; i < rounds; ++i) {
    ScriptedReply r;
    r.tool_calls.push_back({"run_command", R"({"command":"echo round"})", ""});
    out.push_back(std::move(r));
  }
  ScriptedReply done;
  done.text = "done";
  out.push_back(std::move(done));
  return out;
}

}  // namespace pelmox::fake
