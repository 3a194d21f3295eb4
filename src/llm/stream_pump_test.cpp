/*
 * Tests the stream pump, which pulls text pieces from a body source and turns them into
 * StreamChunks for an SSE or an Ollama NDJSON reply. The fake body in Pieces hands out its queued
 * pieces, then its error if it has one, then an empty optional to end the body. pump_all runs the
 * pump, renders each chunk as one line of JSON, adds kBroke when the receiver reports a broken
 * stream, and checks that a finished stream stays finished. Table-driven cases pin down the line
 * rules for each format. The other tests check that a full channel holds back the pump, that
 * dropping the receiver frees the body, and that StreamReceiver::from_chunks replays a vector.
 */
#include "llm/stream_pump.hpp"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

namespace pelmox {
namespace {

using namespace std::chrono_literals;

// A chunk as compact JSON of the fields it carries, so expectations read as one line each.
std::string render(const StreamChunk& c) {
  // ordered_json keeps insertion order, so keys always come out as content, reasoning, tool_call,
  // usage, done, whatever order the chunk set them in; the expected strings such as
  // {"content":"","reasoning":"c"} depend on that order.
  ordered_json j = ordered_json::object();
  if (c.content) j["content"] = *c.content;
  if (c.reasoning) j["reasoning"] = *c.reasoning;
  if (c.tool_call) {
    ordered_json t = ordered_json::object();
    t["index"] = c.tool_call->index;
    if (c.tool_call->id) t["id"] = *c.tool_call->id;
    if (c.tool_call->name) t["name"] = *c.tool_call->name;
    if (c.tool_call->arguments) t["arguments"] = *c.tool_call->arguments;
    j["tool_call"] = std::move(t);
  }
  // Usage renders as a three-element array [prompt, completion, total]; the SSE case whose
  // completion_tokens is the string "4" expects [3,0,7].
  if (c.usage) j["usage"] = {c.usage->prompt_tokens, c.usage->completion_tokens, c.usage->total_tokens};
  // done appears only when true, so a chunk that carries nothing renders as "{}".
  if (c.done) j["done"] = true;
  return dump(j);
}

// State shared between a test and its fake body; the body lambda owns it through a shared_ptr, and
// the drop tests watch it through a weak_ptr.
struct Pieces {
  std::deque<std::string> pieces;
  std::optional<std::string> error;  // returned once the pieces are used up; else the body ends
  // Counts calls to the body, including calls after it has ended; atomic because run_io runs the
  // context on two threads while the test coroutine reads the count.
  std::atomic<int> pulls{0};
};

// Each call counts one pull, then returns the front piece. Once the pieces are used up it returns
// the error if one is set, otherwise an empty optional, which ends the body.
awaitable<Result<std::optional<std::string>>> next_of(std::shared_ptr<Pieces> p) {
  ++p->pulls;
  if (!p->pieces.empty()) {
    std::string piece = std::move(p->pieces.front());
    p->pieces.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }
  // The error is never cleared, so every later pull fails the same way.
  if (p->error) co_return Error(*p->error);
  co_return std::optional<std::string>{};
}

BodySource source_of(std::shared_ptr<Pieces> p) {
  // The lambda copies the shared_ptr, so Pieces lives as long as the pump keeps this BodySource.
  return [p]() { return next_of(p); };
}

template <class F>
void run_io(F body) {
  asio::io_context io;
  // An exception escaping the test coroutine is rethrown out of io.run(), so a throwing body
  // surfaces instead of vanishing.
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The context runs on this thread and on a second one, so the pump and the consumer can really
  // run concurrently; each run() returns only once all work is done, and then the second thread is
  // joined.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
}

// Closes the rendering of a stream that ended because the reply broke off.
const std::string kBroke = "(broke off)";

// Runs one stream to its end and returns what the receiver produced, in order; max_line is passed
// through to the pump's line limit.
std::vector<std::string> pump_all(std::vector<std::string> pieces, std::optional<std::string> error,
                                  StreamFormat format, std::size_t max_line = LineSplitter::kDefaultMaxLine) {
  auto p = std::make_shared<Pieces>();
  p->pieces.assign(pieces.begin(), pieces.end());
  p->error = std::move(error);
  std::vector<std::string> out;
  run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rx = start_stream_pump(ex, source_of(p), format, max_line);
    while (auto c = co_await rx.next()) out.push_back(render(*c));
    // broken() is only meaningful once next() has returned empty, which is why it is checked after
    // the loop.
    if (rx.broken()) out.push_back(kBroke);
    // One more next() after the end must still return empty rather than block or fail.
    auto after = co_await rx.next();
    EXPECT_FALSE(after) << "an ended stream stays ended";
  });
  return out;
}

// An SSE event: a data line plus the blank line that ends the event.
std::string data(const std::string& event) { return "data: " + event + "\n\n"; }
std::string delta(const std::string& d, const std::string& finish = "null") {
  // A one-choice chat-completion chunk. finish defaults to the JSON literal null; passing
  // R"("null")" instead gives the string "null", which the finish-reason case expects not to end
  // the stream.
  return R"({"id":"c1","choices":[{"index":0,"delta":)" + d + R"(,"finish_reason":)" + finish + "}]}";
}
// Wraps tool-call elements into the delta's tool_calls array.
std::string tool(const std::string& element) { return delta(R"({"tool_calls":[)" + element + "]}"); }

// One table row: input pieces, an optional read error after them, and the rendered chunks
// expected; max_line changes only in the over-limit case.
struct Case {
  std::string name;
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  std::vector<std::string> expected;
  std::size_t max_line = LineSplitter::kDefaultMaxLine;
};

TEST(SsePump, LineRules) {
  const std::string kDone = R"({"done":true})";
  // Traces worth knowing: reasoning_content set to null still wins over a later reasoning key,
  // giving "{}". A tool element without an index, or with the string "1", lands on index 0 and
  // picks up call_a and f from earlier. A new id on index 1 replaces call_b while the name g is
  // kept. The invalid byte 0xFF renders as EF BF BD, while the character cut between two pieces
  // comes out whole.
  const std::vector<Case> cases = {
      {"prefixes and markers",
       {": keep-alive\n", "event: message\nid: 4\n", "data:" + delta(R"({"content":"no blank"})") + "\n",
        "   data: " + delta(R"({"content":"a"})") + "  \r\n", "data:[DONE]\n\n", "data: [DONE]\n",
        data(delta(R"({"content":"after the end"})"))},
       std::nullopt,
       {R"({"content":"a"})", kDone}},
      {"unusable events are skipped",
       {"data: not json\n", data(R"({"choices":[]})"), data(R"({"choices":{}})"), data(R"({"object":"x"})"),
        data(R"({"choices":[{"index":0}]})"), data(R"({"choices":["x"]})"),
        data(delta(R"({"content":"dropped with its empty tool_calls","tool_calls":[]})")),
        data(delta(R"({"content":"kept","tool_calls":null})"))},
       std::nullopt,
       {R"({"content":"kept"})", kDone}},
      {"reasoning spellings: the first present key decides",
       {data(delta(R"({"reasoning_content":"a"})")), data(delta(R"({"reasoning":"b"})")),
        data(delta(R"({"thinking":"c","content":""})")), data(delta(R"({"reasoning_content":null,"reasoning":"d"})")),
        data(delta(R"({"content":5})")), "data: [DONE]\n"},
       std::nullopt,
       {R"({"reasoning":"a"})", R"({"reasoning":"b"})", R"({"content":"","reasoning":"c"})", "{}", "{}", kDone}},
      {"tool calls accumulate id and name per index, arguments travel as fragments",
       {data(tool(R"({"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}})")),
        data(tool(R"({"index":0,"id":null,"type":null,"function":{"name":null,"arguments":"{\"a\":"}})")),
        data(tool(R"({"index":1,"id":"call_b","function":{"name":"g"}},{"index":0,"function":{"arguments":"x"}})")),
        data(tool(R"({"function":{"arguments":"1}"}})")), data(tool(R"({"index":"1","function":{"arguments":" "}})")),
        data(tool(R"({"index":1,"id":"call_b2","function":{"arguments":"{}"}})")),
        data(tool(R"({"index":4000000000})")), "data: [DONE]\n"},
       std::nullopt,
       {R"({"tool_call":{"index":0,"id":"call_a","name":"f","arguments":""}})",
        R"({"tool_call":{"index":0,"id":"call_a","name":"f","arguments":"{\"a\":"}})",
        R"({"tool_call":{"index":1,"id":"call_b","name":"g"}})",
        R"({"tool_call":{"index":0,"id":"call_a","name":"f","arguments":"1}"}})",
        R"({"tool_call":{"index":0,"id":"call_a","name":"f","arguments":" "}})",
        R"({"tool_call":{"index":1,"id":"call_b2","name":"g","arguments":"{}"}})",
        R"({"tool_call":{"index":4000000000}})", kDone}},
      {"finish reasons and usage",
       {data(delta("{}", R"("null")")), data(delta("{}", R"("")")),
        data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":3,"completion_tokens":"4","total_tokens":7}})"),
        data(R"({"choices":[{"delta":{}}],"usage":null})"), "data: [DONE]\n"},
       std::nullopt,
       {"{}", "{}", R"({"content":"x","usage":[3,0,7],"done":true})", "{}", kDone}},
      {"a body that ends without [DONE] still ends with a done chunk; an unterminated line is not an event",
       {data(delta(R"({"content":"a"})")), "data: " + delta(R"({"content":"unterminated"})")},
       std::nullopt,
       {R"({"content":"a"})", kDone}},
      {"a read error ends the stream with a done chunk, as broken off",
       {data(delta(R"({"content":"a"})"))},
       "connection reset",
       {R"({"content":"a"})", kDone, kBroke}},
      {"characters split between pieces stay whole; invalid bytes become U+FFFD",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD", "\xA0\xE5\xA5\xBD\xFF\"}}]}\n\n"},
       std::nullopt,
       {"{\"content\":\"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBF\xBD\"}", kDone}},
      {"a line over the limit ends the stream like a read error",
       {data(delta(R"({"content":"a"})")), "data: " + std::string(200, 'x'), "\n" + data(delta(R"({"content":"b"})"))},
       std::nullopt,
       {R"({"content":"a"})", kDone, kBroke},
       128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pump_all(c.pieces, c.error, StreamFormat::kSse, c.max_line), c.expected) << c.name;
  }
}

TEST(NdjsonPump, LineRules) {
  const std::string kDone = R"({"done":true})";
  // In NDJSON, ids are made up as call_native_N from one counter that runs across the whole
  // stream, replacing a server id such as "theirs". Object arguments are serialised, and null
  // arguments become "{}". Only done set to the boolean true ends the stream, and lines after it
  // are ignored. Unlike SSE, a read error produces no done chunk, and a final line without a
  // newline is still parsed.
  const std::vector<Case> cases = {
      {"one object gives reasoning, content and each call in order; the call counter runs over the stream",
       {R"({"model":"m","message":{"role":"assistant","content":"c","thinking":"t","tool_calls":[)"
        R"({"function":{"name":"a","arguments":{"x":1}}},{"function":{"name":"b","arguments":null}}]},"done":false})"
        "\n",
        "data: "
        R"({"message":{"content":"","tool_calls":[{"id":"theirs","function":{"name":"c","arguments":{}}}]}})"
        "\n",
        R"({"message":{"content":""},"done_reason":"stop","done":true})"
        "\n",
        R"({"message":{"content":"after the end"}})"
        "\n"},
       std::nullopt,
       {R"({"reasoning":"t"})", R"({"content":"c"})",
        R"({"tool_call":{"index":0,"id":"call_native_0","name":"a","arguments":"{\"x\":1}"}})",
        R"({"tool_call":{"index":1,"id":"call_native_1","name":"b","arguments":"{}"}})",
        R"({"tool_call":{"index":2,"id":"call_native_2","name":"c","arguments":"{}"}})", kDone}},
      {"unusable lines and calls are skipped without using up ids; no done chunk without done: true; the last line "
       "counts without its newline",
       {"\n", "data:\n", "  \n", "garbage\n",
        R"({"message":{"content":"","thinking":""}})"
        "\n",
        R"({"message":"text"})"
        "\n",
        R"({"done":"true","message":{"content":"x"}})"
        "\n",
        R"({"message":{"tool_calls":[{"name":"top"},{"function":"f"},{"function":{"name":""}},)"
        R"({"function":{"arguments":{}}},{"function":{"name":"ok"}}]}})"
        "\n",
        R"({"message":{"content":"unterminated"}})"},
       std::nullopt,
       {R"({"content":"x"})", R"({"tool_call":{"index":0,"id":"call_native_0","name":"ok","arguments":"{}"}})",
        R"({"content":"unterminated"})"}},
      {"a read error ends the stream without a done chunk, as broken off",
       {R"({"message":{"content":"a"}})"
        "\n"},
       "connection reset",
       {R"({"content":"a"})", kBroke}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pump_all(c.pieces, c.error, StreamFormat::kOllamaNdjson, c.max_line), c.expected) << c.name;
  }
}

// Waits (boundedly) for a condition another thread makes true, without asserting anything about time.
awaitable<bool> eventually(std::function<bool()> cond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !cond(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(use_awaitable);
  }
  co_return cond();
}

// A body that never ends: every pull yields the same content event.
awaitable<Result<std::optional<std::string>>> endless(std::shared_ptr<Pieces> p) {
  ++p->pulls;
  co_return std::optional<std::string>(data(delta(R"({"content":"x"})")));
}

TEST(SsePump, FullChannelHoldsThePumpAndDroppingTheReceiverEndsIt) {
  auto p = std::make_shared<Pieces>();
  // Watches whether the pump has let go of Pieces without keeping it alive.
  std::weak_ptr<Pieces> alive = p;
  run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BodySource body = [p]() { return endless(p); };
    // From here on only the body lambda owns Pieces, so the weak pointer expires exactly when the
    // pump drops the body.
    p.reset();
    // Held in an optional so the receiver can be destroyed in the middle of the coroutine.
    auto rx = std::make_optional(start_stream_pump(ex, std::move(body), StreamFormat::kSse));
    // -1 once Pieces is freed, so the counting conditions below cannot pass after release.
    auto pulls = [&] { return alive.lock() ? alive.lock()->pulls.load() : -1; };
    // 128 chunks fill the channel; the pump then waits with the 129th piece in hand.
    std::function<bool()> filled = [&] { return pulls() >= 129; };
    bool full = co_await eventually(filled);
    EXPECT_TRUE(full);
    // The 50 ms pause checks that the pump really stops at 129 and does not keep pulling while the
    // channel is full.
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(use_awaitable);
    EXPECT_EQ(pulls(), 129);
    // Taking one chunk frees a slot, so the held 129th chunk goes in and the pump pulls a 130th
    // piece.
    auto first = co_await rx->next();
    EXPECT_TRUE(first && render(*first) == R"({"content":"x"})");
    std::function<bool()> one_more = [&] { return pulls() >= 130; };
    bool refilled = co_await eventually(one_more);
    EXPECT_TRUE(refilled);
    // Dropping the receiver while the pump is blocked on a full channel must end the pump and
    // release the body.
    rx.reset();
    std::function<bool()> gone = [&] { return alive.expired(); };
    bool ended = co_await eventually(gone);
    EXPECT_TRUE(ended) << "the pump still holds its body";
  });
}

awaitable<Result<std::optional<std::string>>> silent(std::shared_ptr<Pieces> p) {
  // The post-increment compares the old count, so only the very first pull returns an event; every
  // later pull waits on the timer.
  if (p->pulls++ == 0) co_return std::optional<std::string>(data(delta(R"({"content":"first"})")));
  asio::steady_timer never(co_await asio::this_coro::executor, 30s);  // bounded, should the pump not let go
  co_await never.async_wait(use_awaitable);
  co_return std::optional<std::string>{};
}

TEST(SsePump, DroppingTheReceiverAbandonsAPendingRead) {
  auto p = std::make_shared<Pieces>();
  std::weak_ptr<Pieces> alive = p;
  run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BodySource body = [p]() { return silent(p); };
    p.reset();
    {
      // The inner scope destroys the receiver while the pump is inside the body's second,
      // 30-second read.
      auto rx = start_stream_pump(ex, std::move(body), StreamFormat::kSse);
      auto first = co_await rx.next();
      EXPECT_TRUE(first && first->content == "first");
    }
    std::function<bool()> gone = [&] { return alive.expired(); };
    // eventually gives up after about ten seconds, well before the 30-second timer, so passing
    // requires the pump to abandon the pending read instead of waiting it out.
    bool ended = co_await eventually(gone);
    EXPECT_TRUE(ended) << "the pump still waits for the body";
  });
}

TEST(StreamReceiver, FromChunksYieldsThemAllThenEnds) {
  // 300 chunks, each holding its own index as content; only the last one is marked done.
  std::vector<StreamChunk> chunks(300);
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].content = std::to_string(i);
  chunks.back().done = true;
  std::vector<std::string> got;
  run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rx = StreamReceiver::from_chunks(ex, chunks);
    // Reading continues through the moved-to receiver; the moved-from one must behave as already
    // ended.
    StreamReceiver moved = std::move(rx);
    while (auto c = co_await moved.next()) got.push_back(*c->content);
    auto from_moved = co_await rx.next();  // NOLINT: a moved-from receiver is simply ended
    EXPECT_FALSE(from_moved);
  });
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "299");
}

}  // namespace
}  // namespace pelmox
