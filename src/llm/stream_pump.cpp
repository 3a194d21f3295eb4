#include "llm/stream_pump.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>

#include "llm/sse_event.hpp"
#include "utils/json_member.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/redact.hpp"

namespace pelmox {

// ---- receiver ----

StreamReceiver::StreamReceiver(std::shared_ptr<Channel> channel, std::function<void()> on_drop)
    : channel_(std::move(channel)), on_drop_(std::move(on_drop)) {}

StreamReceiver::StreamReceiver(StreamReceiver&& other) noexcept
    : channel_(std::move(other.channel_)),
      on_drop_(std::exchange(other.on_drop_, nullptr)),
      ended_(other.ended_),
      broken_(other.broken_) {}

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    channel_ = std::move(other.channel_);
    on_drop_ = std::exchange(other.on_drop_, nullptr);
    ended_ = other.ended_;
    broken_ = other.broken_;
  }
  return *this;
}

StreamReceiver::~StreamReceiver() { drop(); }

void StreamReceiver::drop() {
  if (auto f = std::exchange(on_drop_, nullptr)) f();
  channel_.reset();
}

awaitable<std::optional<StreamChunk>> StreamReceiver::next() {
  if (ended_ || !channel_) co_return std::nullopt;
  // A chunk already waiting is taken at once: suspending for it would queue this run behind every other task of
  // the run time (a hundred open tabs), once per fragment.
  std::optional<StreamChunk> ready;
  bool ended = false;
  channel_->try_receive([&](boost::system::error_code ec, StreamChunk chunk) {
    if (ec) {
      ended = true;
      broken_ = ec == kBroken;
    } else {
      ready.emplace(std::move(chunk));
    }
  });
  if (ended) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (ready) co_return ready;
  auto receiving = channel_->async_receive(asio::as_tuple(use_awaitable));
  auto [ec, chunk] = co_await std::move(receiving);
  if (ec) {
    ended_ = true;
    broken_ = ec == kBroken;
    co_return std::nullopt;
  }
  co_return std::move(chunk);
}

StreamReceiver StreamReceiver::from_chunks(asio::any_io_executor ex, std::vector<StreamChunk> chunks) {
  // Room for every chunk and the end, so filling never waits.
  auto channel = std::make_shared<Channel>(std::move(ex), std::max(kCapacity, chunks.size() + 1));
  for (auto& c : chunks) channel->try_send(boost::system::error_code{}, std::move(c));
  channel->try_send(boost::system::error_code(asio::error::eof), StreamChunk{});
  return StreamReceiver(std::move(channel));
}

// ---- decoders ----

namespace {

const json* member(const json& obj, const char* key) { return json_member(obj, key); }

StreamChunk done_chunk() {
  StreamChunk c;
  c.done = true;
  return c;
}

// trim() decodes all of its text to find the ends; a line that begins and ends with a visible ASCII character
// (nearly every event) is its own trimmed form, which one byte at each end shows.
bool visible_ascii(char c) {
  static const auto visible = [] {
    std::array<bool, 128> t{};
    for (int b = 0; b < 128; ++b) {
      const char ch = static_cast<char>(b);
      t[b] = !is_blank(std::string_view(&ch, 1));
    }
    return t;
  }();
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && visible[b];
}

std::string_view trim_line(std::string_view line) {
  if (!line.empty() && visible_ascii(line.front()) && visible_ascii(line.back())) return line;
  return trim(line);
}

// Parsed without exceptions: a line that is not JSON is simply not an event.
json parse_line(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

StreamStep SseDecoder::decode(std::string_view raw) {
  StreamStep step;
  const std::string_view line = trim_line(raw);
  if (line.empty() || line.front() == ':') return step;
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return step;
  const std::string_view data = trim_line(line.substr(kData.size()));
  if (data == "[DONE]") {
    step.chunks.push_back(done_chunk());
    step.end = true;
    return step;
  }

  SseEventFields event;
  if (read_sse_event(data, event) != SseRead::fields) return step;
  StreamChunk chunk;
  chunk.content = std::move(event.content);
  chunk.reasoning = std::move(event.reasoning);
  if (event.tool_call) {
    SseToolCallFields& call = *event.tool_call;
    CallSoFar& so_far = calls_[call.index];
    if (call.id) so_far.id = std::move(call.id);
    if (call.name) so_far.name = std::move(call.name);
    ToolCallDelta tc;
    tc.index = call.index;
    tc.id = so_far.id;
    tc.name = so_far.name;
    // The consumer concatenates the fragments itself, so only this line's fragment travels.
    tc.arguments = std::move(call.arguments);
    chunk.tool_call = std::move(tc);
  }
  if (event.finish_reason) chunk.done = !event.finish_reason->empty() && *event.finish_reason != "null";
  chunk.usage = event.usage;
  step.chunks.push_back(std::move(chunk));
  return step;
}

StreamStep NdjsonDecoder::decode(std::string_view raw) {
  StreamStep step;
  std::string_view line = trim_line(raw);
  if (line.starts_with("data:")) line = trim_line(line.substr(5));
  if (line.empty()) return step;

  const json object = parse_line(line);
  if (object.is_discarded()) return step;
  if (const json* done = member(object, "done"); done && done->is_boolean() && done->get<bool>()) {
    step.chunks.push_back(done_chunk());
    step.end = true;
    return step;
  }

  static const json kNoMessage = json::object();
  const json* message = member(object, "message");
  if (!message) message = &kNoMessage;

  if (auto thinking = string_member(*message, "thinking"); thinking && !thinking->empty()) {
    StreamChunk c;
    c.reasoning = std::move(thinking);
    step.chunks.push_back(std::move(c));
  }
  if (auto content = string_member(*message, "content"); content && !content->empty()) {
    StreamChunk c;
    c.content = std::move(content);
    step.chunks.push_back(std::move(c));
  }
  if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const json& call : *calls) {
      const json* fn = member(call, "function");
      if (!fn || !fn->is_object()) continue;
      auto name = string_member(*fn, "name");
      if (!name || name->empty()) continue;
      // Ollama sends arguments as a JSON value; the records carry them as text. A call without arguments (or
      // with null ones) takes no arguments, which the tools read as an empty object.
      const json* args = member(*fn, "arguments");
      ToolCallDelta tc;
      tc.index = next_call_;
      tc.id = "call_native_" + std::to_string(next_call_);
      tc.name = std::move(name);
      tc.arguments = args && !args->is_null() ? dump(*args) : std::string("{}");
      ++next_call_;
      StreamChunk c;
      c.tool_call = std::move(tc);
      step.chunks.push_back(std::move(c));
    }
  }
  return step;
}

// ---- pump ----

namespace {

struct PumpState {
  explicit PumpState(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)),
        channel(std::make_shared<StreamReceiver::Channel>(ex, StreamReceiver::kCapacity)) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<StreamReceiver::Channel> channel;
  std::atomic<bool> dropped{false};  // set by the receiver's destruction, from any thread
  bool finished = false;             // touched only on `strand`
  asio::cancellation_signal cancel;  // touched only on `strand` once the pump runs
};

// False when nobody will read the chunk: the receiver is gone (or the send was cancelled on its behalf).
awaitable<bool> send(PumpState& st, StreamChunk& chunk) {
  if (st.dropped.load()) co_return false;
  boost::system::error_code none;
  // With room in the channel the chunk goes in at once; only a full channel (the reader behind) suspends.
  if (st.channel->try_send(none, std::move(chunk))) co_return true;
  auto sending = st.channel->async_send(none, std::move(chunk), asio::as_tuple(use_awaitable));
  auto [ec] = co_await std::move(sending);
  co_return !ec;
}

// True when the reply broke off before its end (a failed read, an over-long line) rather than ending.
awaitable<bool> pump_lines(PumpState& st, BodySource& body, StreamFormat format, std::size_t max_line) {
  auto& log = logger("llm");
  const bool sse = format == StreamFormat::kSse;
  SseDecoder sse_decoder;
  NdjsonDecoder ndjson_decoder;
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  StreamChunk done = done_chunk();

  for (;;) {
    auto piece = co_await body();
    if (!piece) {
      // A read abandoned because the receiver went away is no provider failure.
      if (st.dropped.load()) co_return false;
      log.error("Stream error: {}", escape_control(piece.error().message));
      if (sse) co_await send(st, done);
      co_return true;
    }
    lines.clear();
    const bool ended = !*piece;
    Status fed = ok_status();
    if (!ended) {
      fed = splitter.feed(**piece, lines);
    } else if (!sse) {
      // A JSON-lines body may leave its last line unterminated; an event stream's unfinished event is discarded.
      std::string rest = splitter.take_rest();
      if (!rest.empty()) lines.push_back(std::move(rest));
    }
    for (const auto& line : lines) {
      StreamStep step = sse ? sse_decoder.decode(line) : ndjson_decoder.decode(line);
      for (auto& chunk : step.chunks) {
        if (!co_await send(st, chunk)) co_return false;
      }
      if (step.end) co_return false;
    }
    if (ended) {
      if (sse) co_await send(st, done);
      co_return false;
    }
    if (!fed) {
      log.error("Stream error: {}", escape_control(fed.error().message));
      if (sse) co_await send(st, done);
      co_return true;
    }
  }
}

awaitable<void> run_pump(std::shared_ptr<PumpState> st, BodySource body, StreamFormat format,
                         std::size_t max_line) {
  try {
    const bool broken = co_await pump_lines(*st, body, format, max_line);
    if (!st->dropped.load()) {
      boost::system::error_code end = asio::error::eof;
      if (broken) end = StreamReceiver::kBroken;
      StreamChunk nothing;
      auto ending = st->channel->async_send(end, std::move(nothing), asio::as_tuple(use_awaitable));
      co_await std::move(ending);
    }
  } catch (...) {
    // Cancelled because the receiver went away: there is nobody left to tell.
  }
  body = nullptr;  // ends the transfer now rather than whenever the frame goes
  st->finished = true;
}

}  // namespace

StreamReceiver start_stream_pump(asio::any_io_executor ex, BodySource body, StreamFormat format,
                                 std::size_t max_line) {
  auto st = std::make_shared<PumpState>(ex);
  auto pump = run_pump(st, std::move(body), format, max_line);
  spawn_cancellable(st->strand, std::move(pump), st->cancel, st);
  auto on_drop = [st] {
    st->dropped.store(true);
    // Also abandons a read the pump is waiting on, so a silent provider does not keep the transfer open.
    asio::post(st->strand, [st] {
      if (!st->finished) st->cancel.emit(asio::cancellation_type::terminal);
    });
  };
  return StreamReceiver(st->channel, std::move(on_drop));
}

StreamReceiver start_body_pump(asio::any_io_executor ex, HttpResponseStream response, StreamFormat format) {
  auto owned = std::make_shared<HttpResponseStream>(std::move(response));
  BodySource body = [owned]() { return owned->next_piece(); };
  return start_stream_pump(std::move(ex), std::move(body), format);
}

}  // namespace pelmox
