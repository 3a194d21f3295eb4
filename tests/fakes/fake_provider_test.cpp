/*
 * Runs FakeProvider over real local sockets and checks what a client actually receives. Each
 * fixture test starts a provider on a free port and scripts its replies. It then talks to the
 * provider through Client, which uses one blocking keep-alive connection, or through StreamReader,
 * which reads piece by piece and gives up on any read after 30 s. sse_events and ndjson_lines
 * parse bodies back into JSON. describe_stream reduces each event to a few words, so the shape of
 * a whole stream can be compared as one vector. The tests cover both wire formats, error and raw
 * replies, queue order, recording, echo_user, cuts, hangs, pacing, stop and restart, and
 * parse_script's messages.
 */
#include "fakes/fake_provider.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace pelmox::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// Reply is filled from whatever the parser holds even when reading failed. A cut reply therefore
// still exposes its status, headers and partial body next to the error.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string retry_after;
  std::string body;
  beast::error_code error;  // set when the reply did not arrive whole
};

// A plain HTTP/1.1 client over one connection, so keep-alive and cut replies can be observed directly.
class Client {
 public:
  // Connects synchronously in the constructor, and asio throws if the connection fails. Every
  // request of one Client goes over this single connection, so tests can see keep-alive working
  // and cuts ending it.
  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // X-Test-Header lets the recording test check that custom headers are kept. prepare_payload sets
  // Content-Length from the body, even an empty one. The call blocks until a full response or an
  // error arrives.
  Reply send(http::verb method, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set("X-Test-Header", "yes");
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    return read();
  }

  Reply post(const std::string& target, const json& body) { return send(http::verb::post, target, body.dump()); }

  // body_limit(none) lifts Beast's default body limit so long streams parse. The error goes into
  // r.error instead of being thrown, which lets cut replies be examined. buffer_ is a member, so
  // bytes read past one response stay for the next read on the same connection.
  Reply read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    Reply r;
    http::read(socket_, buffer_, parser, r.error);
    r.status = static_cast<int>(parser.get().result_int());
    r.content_type = std::string(parser.get()[http::field::content_type]);
    r.retry_after = std::string(parser.get()[http::field::retry_after]);
    r.body = parser.get().body();
    return r;
  }

  // Raw socket access for tests that write a hand-made request head or that send a request without
  // waiting for the reply.
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Splits an SSE body into lines and skips the blank separators. Every other line must start with
// "data: ". Once "[DONE]" is seen, any further event fails the test. Data that is not JSON throws
// and fails the test. For example, "data: {\"a\":1}\n\ndata: [DONE]\n\n" yields one object and
// sets saw_done.
std::vector<json> sse_events(const std::string& body, bool* saw_done) {
  std::vector<json> out;
  *saw_done = false;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    std::string data = line.substr(6);
    EXPECT_FALSE(*saw_done) << "event after [DONE]";
    if (data == "[DONE]") {
      *saw_done = true;
      continue;
    }
    out.push_back(json::parse(data));
  }
  return out;
}

// Each NDJSON line must be a JSON object. A blank line is not skipped here, so it would throw.
std::vector<json> ndjson_lines(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

class FakeProviderTest : public ::testing::Test {
 protected:
  // A start() result of 0 means binding failed, so the test stops at once with the provider's
  // reason. The fixture's destructor stops the provider.
  void SetUp() override { ASSERT_NE(fake_.start(), 0) << fake_.last_error(); }
  FakeProvider fake_;
};

// The first call has an empty id, so the provider generates call_<n>, while the second keeps its
// own id "mine". The non-ASCII reasoning checks that UTF-8 passes through unchanged. The usage
// numbers are 7 prompt + 3 completion = 10 total, so each field can be told apart in both formats.
ScriptedReply tool_reply() {
  ScriptedReply r;
  r.reasoning = "需要查天气";
  r.tool_calls = {{"get_weather", R"({"location":"Paris, France"})", ""}, {"read_file", R"({"path":"a"})", "mine"}};
  r.usage = json{{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
  return r;
}

TEST_F(FakeProviderTest, WholeReplyCarriesToolCallsReasoningAndUsage) {
  fake_.script({tool_reply()});
  Client c(fake_.port());
  // The reply's model is taken from the request, so "gpt-x" must come back.
  Reply r = c.post("/v1/chat/completions", {{"model", "gpt-x"}, {"messages", json::array()}});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status, 200);
  json j = json::parse(r.body);
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["model"], "gpt-x");
  ASSERT_EQ(j["choices"].size(), 1u);
  const json& choice = j["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  const json& msg = choice["message"];
  EXPECT_EQ(msg["role"], "assistant");
  // With tool calls and no scripted text, the OpenAI content is null rather than an empty string.
  EXPECT_TRUE(msg["content"].is_null());
  EXPECT_EQ(msg["reasoning_content"], "需要查天气");
  ASSERT_EQ(msg["tool_calls"].size(), 2u);
  EXPECT_EQ(msg["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(msg["tool_calls"][0]["type"], "function");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], R"({"location":"Paris, France"})");
  EXPECT_EQ(msg["tool_calls"][1]["id"], "mine");
  EXPECT_EQ(j["usage"]["total_tokens"], 10);

  // Generated ids keep counting across replies, so a conversation never sees the same id twice.
  fake_.script({tool_reply()});
  // script() does not reset the id counter, so the generated id of the second reply is call_2.
  json again = json::parse(c.post("/v1/chat/completions", {{"model", "m"}}).body);
  EXPECT_EQ(again["choices"][0]["message"]["tool_calls"][0]["id"], "call_2");
}

// Checks an SSE body against the reply it was scripted from, the way a client would accumulate it.
void expect_stream_of(const std::string& body, const ScriptedReply& r, const std::string& first_id) {
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
  bool done = false;
  auto events = sse_events(body, &done);
  ASSERT_TRUE(done);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["choices"][0]["delta"]["role"], "assistant");

  std::string content, reasoning;
  std::vector<std::string> args(2), ids(2), names(2);
  int content_events = 0;
  // The last event is the finish event, which is checked on its own below, so the loop stops one
  // short of it.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
    const json& delta = events[i]["choices"][0]["delta"];
    EXPECT_TRUE(events[i]["choices"][0]["finish_reason"].is_null());
    if (delta.contains("content") && delta["content"].is_string()) {
      content += delta["content"].get<std::string>();
      ++content_events;
    }
    if (delta.contains(r.reasoning_key)) reasoning += delta[r.reasoning_key].get<std::string>();
    if (delta.contains("tool_calls")) {
      const json& tc = delta["tool_calls"][0];
      std::size_t index = tc["index"];
      ASSERT_LT(index, 2u);
      if (tc["id"].is_string()) {
        EXPECT_TRUE(ids[index].empty()) << "id sent twice";
        EXPECT_EQ(tc["function"]["arguments"], "");
        ids[index] = tc["id"];
        names[index] = tc["function"]["name"];
      } else {
        EXPECT_FALSE(ids[index].empty()) << "fragment before the call's first event";
        EXPECT_TRUE(tc["function"]["name"].is_null());
      }
      args[index] += tc["function"]["arguments"].get<std::string>();
    }
  }
  EXPECT_EQ(content, r.text);
  EXPECT_GT(content_events, 2);
  EXPECT_EQ(reasoning, r.reasoning);
  EXPECT_EQ(ids, (std::vector<std::string>{first_id, "mine"}));
  EXPECT_EQ(names, (std::vector<std::string>{"get_weather", "read_file"}));
  EXPECT_EQ(args[0], r.tool_calls[0].arguments);
  EXPECT_EQ(args[1], r.tool_calls[1].arguments);

  // Only the finish event carries finish_reason and usage, and its delta is empty.
  const json& last = events.back();
  EXPECT_EQ(last["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(last["choices"][0]["delta"].empty());
  EXPECT_EQ(last["usage"]["prompt_tokens"], 7);
}

TEST_F(FakeProviderTest, SseStreamFragmentsConcatenateAndEndWithDone) {
  ScriptedReply r = tool_reply();
  r.text = "Hello, 世界! Fine weather.";
  r.reasoning_key = "reasoning";
  ScriptedReply paced = r;
  // The second reply differs only in pacing, so both streams are checked against r and must
  // accumulate to the same result.
  paced.chunk_delay_ms = 1;  // every event in its own HTTP chunk; unpaced, all travel in one
  fake_.script({r, paced});
  Client c(fake_.port());
  // The counter runs across replies, so the first generated id is call_1 in the unpaced stream and
  // call_2 in the paced one.
  for (const char* first_id : {"call_1", "call_2"}) {
    SCOPED_TRACE(first_id);
    Reply reply = c.post("/v1/chat/completions", {{"model", "m"}, {"stream", true}});
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.content_type, "text/event-stream");
    expect_stream_of(reply.body, r, first_id);
  }
  // The connection stays usable after streams.
  Reply next = c.post("/v1/chat/completions", {{"model", "m"}});
  EXPECT_EQ(json::parse(next.body)["choices"][0]["message"]["content"], "ok");
}

TEST_F(FakeProviderTest, CutRepliesEndTheConnectionEarly) {
  ScriptedReply cut;
  cut.text = "a fairly long answer that will not arrive whole";
  cut.cut = true;
  // A fresh Client is made for each pass because the cut closes the previous connection. For a
  // whole reply, the body is shorter than its Content-Length, so the parser must report an error
  // instead of a complete reply.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    fake_.script({cut});
    Client c(fake_.port());
    Reply r = c.post("/v1/chat/completions", {{"model", "m"}, {"stream", stream}});
    EXPECT_TRUE(r.error) << "a cut reply must not read as complete";
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(r.body.find("finish_reason\":\"stop"), std::string::npos);
    if (stream) {
      EXPECT_NE(r.body.find("data: "), std::string::npos) << "something is sent before the cut";
    }
  }
  // An NDJSON stream cut midway lacks the final done object.
  fake_.script({cut});
  Client c(fake_.port());
  // No "stream" member in the request, so the native route streams NDJSON by default.
  Reply r = c.post("/api/chat", {{"model", "m"}});
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.body.find("\"done\":true"), std::string::npos);
}

// Four replies in queue order. The 503 has no body, so the provider writes a JSON error object
// whose code is the status. The 401 sends its body verbatim. raw_body is sent unchanged with
// status 200, whether or not it is valid. A raw body on a streamed request still gets the SSE
// content type, while its malformed "data:[DONE]" text is left alone.
TEST_F(FakeProviderTest, ErrorStatusesAndRawBodies) {
  ScriptedReply unavailable;
  unavailable.status = 503;
  unavailable.headers = {{"Retry-After", "120"}};
  ScriptedReply denied;
  denied.status = 401;
  denied.body = "invalid api key";
  ScriptedReply garbage;
  garbage.raw_body = "{not json";
  ScriptedReply custom_sse;
  custom_sse.raw_body = "data:[DONE]\n\ndata: [DONE]\n\n";
  fake_.script({unavailable, denied, garbage, custom_sse});
  Client c(fake_.port());

  Reply r = c.post("/v1/chat/completions", {{"model", "m"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.retry_after, "120");
  EXPECT_EQ(json::parse(r.body)["error"]["code"], 503);
  r = c.post("/v1/chat/completions", {{"model", "m"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "invalid api key");
  r = c.post("/v1/chat/completions", {{"model", "m"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{not json");
  r = c.post("/v1/chat/completions", {{"model", "m"}, {"stream", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body, custom_sse.raw_body);
}

TEST_F(FakeProviderTest, OllamaNativeStreamAndWholeReply) {
  ScriptedReply r = tool_reply();
  r.text = "Tokyo is sunny";
  fake_.script({r, r});
  Client c(fake_.port());
  Reply reply = c.post("/api/chat", {{"model", "qwen3"}, {"messages", json::array()}});  // streams by default
  ASSERT_FALSE(reply.error) << reply.error.message();
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  auto lines = ndjson_lines(reply.body);
  ASSERT_GE(lines.size(), 4u);
  std::string thinking, content;
  // Collapsing repeats checks that the kinds arrive as blocks: all thinking first, then all
  // content, then the tool calls.
  std::vector<std::string> order;  // kinds in arrival order, repeats collapsed
  json calls;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["done"], false);
    EXPECT_EQ(lines[i]["model"], "qwen3");
    const json& msg = lines[i]["message"];
    std::string kind;
    if (msg.value("thinking", "") != "") {
      thinking += msg["thinking"].get<std::string>();
      kind = "thinking";
    } else if (msg.contains("tool_calls")) {
      calls = msg["tool_calls"];
      kind = "tools";
    } else {
      content += msg["content"].get<std::string>();
      kind = "content";
    }
    if (order.empty() || order.back() != kind) order.push_back(kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"thinking", "content", "tools"}));
  EXPECT_EQ(thinking, r.reasoning);
  EXPECT_EQ(content, r.text);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["function"]["name"], "get_weather");
  // Native replies carry arguments as a JSON object parsed from the scripted text, not as a string
  // as OpenAI replies do.
  EXPECT_EQ(calls[0]["function"]["arguments"], json({{"location", "Paris, France"}}));
  const json& last = lines.back();
  EXPECT_EQ(last["done"], true);
  // Usage maps prompt_tokens to prompt_eval_count and completion_tokens to eval_count.
  EXPECT_EQ(last["prompt_eval_count"], 7);
  EXPECT_EQ(last["eval_count"], 3);

  reply = c.post("/api/chat", {{"model", "qwen3"}, {"stream", false}});
  json whole = json::parse(reply.body);
  EXPECT_EQ(whole["done"], true);
  EXPECT_EQ(whole["message"]["content"], "Tokyo is sunny");
  EXPECT_EQ(whole["message"]["thinking"], r.reasoning);
  EXPECT_EQ(whole["message"]["tool_calls"][1]["function"]["arguments"], json({{"path", "a"}}));
}

TEST_F(FakeProviderTest, RequestsAreRecordedInOrder) {
  Client c(fake_.port());
  c.post("/v1/chat/completions", {{"model", "first"}});
  c.send(http::verb::get, "/elsewhere?x=1");
  // A body that is not JSON gets a 400 but is still recorded, like the 404 before it. That makes
  // three recorded requests.
  Reply bad = c.send(http::verb::post, "/v1/chat/completions", "not json");
  EXPECT_EQ(bad.status, 400);

  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "first");
  // Header names are stored lower-cased, whatever case the client sent.
  EXPECT_EQ(reqs[0].headers.at("x-test-header"), "yes");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/elsewhere?x=1");
  EXPECT_EQ(reqs[2].body, "not json");

  // The listing serves the same records as JSON, and the listing request itself is not added to
  // them.
  Reply listed = c.send(http::verb::get, "/_requests");
  json arr = json::parse(listed.body);
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[1]["target"], "/elsewhere?x=1");
  EXPECT_EQ(arr[0]["headers"]["x-test-header"], "yes");
  EXPECT_EQ(fake_.requests().size(), 3u) << "the listing itself is not recorded";

  fake_.clear_requests();
  EXPECT_TRUE(fake_.requests().empty());
}

// A client watching many conversations tells answers apart by the user message each one ends with: the last
// user message, not an earlier one or a later tool message, in both wire formats; tool calls carry it where their
// arguments ask for it, still valid JSON.
TEST_F(FakeProviderTest, EchoedRepliesCarryTheLastUserMessageAndRecordingCanStop) {
  ScriptedReply r;
  r.text = "done ";
  r.echo_user = true;
  ScriptedReply pieces = r;
  pieces.text.clear();
  pieces.text_fragments = {"do", "ne "};
  ScriptedReply call;
  call.tool_calls = {{"run_command", R"({"command":"echo {user}; echo {user}"})", ""}};
  call.echo_user = true;
  fake_.script({r, pieces, r, call});
  // The quotes in this message make the echo in tool-call arguments valid only if it is escaped.
  // json::parse of the arguments below succeeds only when that escaping happened.
  const std::string user = R"(tab "7" run 3)";
  // The last user message is the fourth entry. An earlier user message and a later tool message
  // surround it, so picking either of those would produce a different answer.
  const json messages = json::array({{{"role", "system"}, {"content", "sys"}},
                                     {{"role", "user"}, {"content", "old question"}},
                                     {{"role", "assistant"}, {"content", "old answer"}},
                                     {{"role", "user"}, {"content", user}},
                                     {{"role", "tool"}, {"content", "round"}, {"tool_call_id", "c"}}});
  Client c(fake_.port());
  // Recording is switched off before any request, so the check at the end expects an empty list
  // after five requests.
  fake_.set_recording(false);
  // The whole request uses r and the streamed one uses pieces. Both must end in "done " followed
  // by the echoed message.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    Reply reply = c.post("/v1/chat/completions", {{"model", "m"}, {"stream", stream}, {"messages", messages}});
    std::string content;
    if (stream) {
      bool done = false;
      for (auto& e : sse_events(reply.body, &done)) content += e["choices"][0]["delta"].value("content", "");
    } else {
      content = json::parse(reply.body)["choices"][0]["message"]["content"];
    }
    EXPECT_EQ(content, "done " + user);
  }
  // The third scripted reply (r again) is served on the native route, and the echo works there
  // too.
  Reply ollama = c.post("/api/chat", {{"model", "m"}, {"stream", false}, {"messages", messages}});
  EXPECT_EQ(json::parse(ollama.body)["message"]["content"], "done " + user);
  Reply called = c.post("/v1/chat/completions", {{"model", "m"}, {"messages", messages}});
  const json message = json::parse(called.body)["choices"][0]["message"];
  // The content is not checked strictly: null and empty are both accepted for a reply that only
  // calls tools.
  EXPECT_TRUE(message["content"].is_null() || message["content"] == "") << message;
  const json args = json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>());
  EXPECT_EQ(args["command"], "echo " + user + "; echo " + user);

  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(parse_script(json::parse(R"([{"text": "a", "echo_user": true}])"))[0].echo_user);
}

// Script a twice (repeat 2), then b, then the fallback. A 400 or 404 request must not use up an
// entry, so the four reads give a, a, b, ok.
TEST_F(FakeProviderTest, QueueRepeatsFallsBackAndLoops) {
  auto text_of = [](Client& c) {
    return json::parse(c.post("/v1/chat/completions", {{"model", "m"}}).body)["choices"][0]["message"]["content"];
  };
  ScriptedReply a;
  a.text = "a";
  a.repeat = 2;
  ScriptedReply b;
  b.text = "b";
  fake_.script({a, b});
  Client c(fake_.port());
  // A rejected body does not use up a scripted reply.
  EXPECT_EQ(c.send(http::verb::post, "/v1/chat/completions", "[1,2]").status, 400);
  EXPECT_EQ(c.send(http::verb::post, "/v1/nothing", "{}").status, 404);
  std::vector<json> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(text_of(c));
  EXPECT_EQ(seen, (std::vector<json>{"a", "a", "b", "ok"}));

  ScriptedReply fallback;
  fallback.text = "later";
  fake_.set_fallback(fallback);
  EXPECT_EQ(text_of(c), "later");

  // With loop on and the script {b, a(repeat 2)}, the queue restarts once used up: b, a, a, then b
  // again, and the fallback is never reached.
  fake_.set_loop(true);
  fake_.script({b, a});
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(text_of(c));
  EXPECT_EQ(seen, (std::vector<json>{"b", "a", "a", "b"}));
}

// Only a head is written, announcing 65 MiB (65 << 20 = 68157440 bytes), and no body follows. The
// 413 must therefore be decided from the head alone, before any body byte arrives.
TEST_F(FakeProviderTest, OversizedBodyIsRefused) {
  Client c(fake_.port());
  std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(65ull << 20) + "\r\n\r\n";
  asio::write(c.socket(), asio::buffer(head));
  Reply r = c.read();
  EXPECT_EQ(r.status, 413);
}

TEST_F(FakeProviderTest, StopEndsAPendingDelayedReply) {
  ScriptedReply slow;
  // Ten minutes of delay: the test passes only if stop() cuts the wait short.
  slow.delay_ms = 600'000;
  fake_.script({slow});
  Client c(fake_.port());
  http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
  req.body() = R"({"model":"m"})";
  req.prepare_payload();
  http::write(c.socket(), req);
  // Polls for up to 1000 × 10 ms = 10 s until the request is recorded. This makes sure the
  // provider is inside the delay, not still reading, when stop() is called.
  for (int i = 0; i < 1000 && fake_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_.requests().size(), 1u);
  fake_.stop();
  Reply r = c.read();
  EXPECT_TRUE(r.error) << "the client must see the connection end, not wait for the delay";
  // A stopped provider can serve again.
  ASSERT_NE(fake_.start(), 0) << fake_.last_error();
  Client again(fake_.port());
  EXPECT_EQ(again.post("/v1/chat/completions", {{"model", "m"}}).status, 200);
}

// Object arguments are serialised to JSON text, while string arguments are kept verbatim even when
// they are invalid ("{\"a\":"). A {"replies": [...]} wrapper parses the same way as a bare array.
TEST(ParseScript, ReadsRepliesAndRejectsMalformedOnes) {
  json script = json::parse(R"([
    {"text": "hi", "reasoning": "r", "reasoning_key": "thinking", "usage": {"prompt_tokens": 1}, "repeat": 3},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "ls"}, "id": "c1"},
                    {"name": "x", "arguments": "{\"a\":"}], "finish_reason": "length", "chunk_delay_ms": 5},
    {"status": 429, "body": "slow down", "delay_ms": 10, "cut": true, "raw_body": "raw", "headers": {"Retry-After": "7"}}
  ])");
  auto replies = parse_script(script);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].text, "hi");
  EXPECT_EQ(replies[0].reasoning_key, "thinking");
  EXPECT_EQ((*replies[0].usage)["prompt_tokens"], 1);
  EXPECT_EQ(replies[0].repeat, 3);
  ASSERT_EQ(replies[1].tool_calls.size(), 2u);
  EXPECT_EQ(json::parse(replies[1].tool_calls[0].arguments), json({{"command", "ls"}}));
  EXPECT_EQ(replies[1].tool_calls[0].id, "c1");
  EXPECT_EQ(replies[1].tool_calls[1].arguments, "{\"a\":");
  EXPECT_EQ(replies[1].finish_reason, "length");
  EXPECT_EQ(replies[1].chunk_delay_ms, 5);
  EXPECT_EQ(replies[2].status, 429);
  EXPECT_EQ(replies[2].body, "slow down");
  EXPECT_TRUE(replies[2].cut);
  EXPECT_EQ(replies[2].raw_body, "raw");
  EXPECT_EQ(replies[2].headers, (std::map<std::string, std::string>{{"Retry-After", "7"}}));
  EXPECT_EQ(parse_script(json{{"replies", script}}).size(), 3u);

  // Each malformed script is paired with a piece of its expected message. The reply index in
  // "reply 1.tool_calls[0]" is zero-based, so it points at the second entry.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"text": "x"})", "replies"},
      {R"("text")", "array"},
      {R"([{"txt": "x"}])", "unknown member \"txt\""},
      {R"([{"status": "500"}])", "\"status\" must be an integer"},
      {R"([{"status": 42}])", "HTTP status"},
      {R"([{"cut": 1}])", "\"cut\" must be true or false"},
      {R"([{"headers": {"Retry-After": 7}}])", "\"headers\" must be an object of strings"},
      {R"([{"text": "ok"}, {"tool_calls": [{"arguments": "{}"}]}])", "reply 1.tool_calls[0]: \"name\" is missing"},
  };
  for (const auto& [text, expected] : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(try_parse_script(json::parse(text), error).has_value());
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    EXPECT_THROW(parse_script(json::parse(text)), std::invalid_argument);
  }
}

TEST(ToolRoundsScript, CallsRunCommandThenAnswers) {
  // Two rounds give three replies: two run_command calls followed by the answer "done".
  auto replies = tool_rounds_script(2);
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i].tool_calls.size(), 1u);
    EXPECT_EQ(replies[i].tool_calls[0].name, "run_command");
    EXPECT_EQ(json::parse(replies[i].tool_calls[0].arguments), json({{"command", "echo round"}}));
  }
  EXPECT_EQ(replies[2].text, "done");
}

// One streamed event (an SSE event or an NDJSON line) in a few words, so a whole stream reads as one list.
std::string describe_sse(const std::string& data) {
  if (data == "[DONE]") return "DONE";
  json e = json::parse(data);
  const json& choice = e["choices"][0];
  const json& delta = choice["delta"];
  std::string out;
  auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  if (delta.contains("role")) add("role");
  if (delta.contains("content") && delta["content"].is_string() && delta["content"] != "") {
    add("t:" + delta["content"].get<std::string>());
  }
  for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
    if (delta.contains(key)) add("r:" + delta[key].get<std::string>());
  }
  if (delta.contains("tool_calls")) {
    const json& tc = delta["tool_calls"][0];
    add("c" + std::to_string(tc["index"].get<int>()));
    if (tc.contains("id") && tc["id"].is_string()) add("id=" + tc["id"].get<std::string>());
    const json& fn = tc["function"];
    if (fn.contains("name") && fn["name"].is_string()) add("name=" + fn["name"].get<std::string>());
    if (fn.contains("arguments") && fn["arguments"] != "") add("a=" + fn["arguments"].get<std::string>());
  }
  if (choice["finish_reason"].is_string()) add("end:" + choice["finish_reason"].get<std::string>());
  return out;
}

// The done object becomes "done". Non-empty thinking is checked before tool calls, and anything
// else is read as content.
std::string describe_ndjson(const std::string& line) {
  json o = json::parse(line);
  if (o["done"] == true) return "done";
  const json& msg = o["message"];
  if (msg.value("thinking", "") != "") return "r:" + msg["thinking"].get<std::string>();
  if (msg.contains("tool_calls")) return "tools:" + std::to_string(msg["tool_calls"].size());
  return "t:" + msg["content"].get<std::string>();
}

// The events of a streamed body, described; an unfinished last event is left out.
std::vector<std::string> describe_stream(const std::string& body, bool sse) {
  std::vector<std::string> out;
  const std::string end = sse ? "\n\n" : "\n";
  for (std::size_t start = 0, next; (next = body.find(end, start)) != std::string::npos; start = next + end.size()) {
    std::string event = body.substr(start, next - start);
    out.push_back(sse ? describe_sse(event.substr(6)) : describe_ndjson(event));
  }
  return out;
}

// arguments stays empty, so the pieces alone define the call's arguments, as ScriptedToolCall
// requires.
ScriptedToolCall call(std::string name, std::string id, std::vector<std::string> pieces) {
  return ScriptedToolCall{.name = std::move(name), .id = std::move(id), .argument_fragments = std::move(pieces)};
}

TEST_F(FakeProviderTest, StreamShapesFollowTheScript) {
  const std::vector<std::string> ab = {R"({"a":)", "1}"};
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> events;  // after the opening role event, up to the finish event
    bool ollama = false;
  };
  // Each case lists only the events between the opening role event and the finish; the loop adds
  // the rest per format. The second case shows that cutting never splits a multi-byte character.
  // In the "k":"v" case, the 9 characters cut into 3 pieces of 3. interleave_calls sends both
  // headers first, then alternates pieces by index until the longer call runs out.
  const Case cases[] = {
      {"explicit text and reasoning pieces",
       {.text_fragments = {"Hel", "lo ", "世界"}, .reasoning_fragments = {"a", "b"}},
       {"r:a", "r:b", "t:Hel", "t:lo ", "t:世界"}},
      {"a number of pieces, cut at characters",
       {.text = "ab世界", .reasoning = "xy", .fragments = 2},
       {"r:x", "r:y", "t:ab世", "t:界"}},
      {"counted text after the text",
       {.text = "x", .fragments = 1, .stream_text_count = 3},
       {"t:x", "t:word ", "t:word ", "t:word "}},
      {"id and name first, then the pieces",
       {.tool_calls = {call("f", "c1", ab)}},
       {"c0 id=c1 name=f", R"(c0 a={"a":)", "c0 a=1}"}},
      {"id and name with the first piece",
       {.tool_calls = {call("f", "c1", ab)}, .tool_call_split = ToolCallSplit::with_arguments},
       {R"(c0 id=c1 name=f a={"a":)", "c0 a=1}"}},
      {"the name in its own event",
       {.tool_calls = {call("f", "c1", ab)}, .tool_call_split = ToolCallSplit::name_alone},
       {"c0 id=c1", "c0 name=f", R"(c0 a={"a":)", "c0 a=1}"}},
      {"the whole call in one event",
       {.tool_calls = {call("f", "c1", ab)}, .tool_call_split = ToolCallSplit::whole},
       {R"(c0 id=c1 name=f a={"a":1})"}},
      {"two calls interleaved by index",
       {.tool_calls = {call("f", "c1", ab), call("g", "c2", {"{}"})}, .interleave_calls = true},
       {"c0 id=c1 name=f", "c1 id=c2 name=g", R"(c0 a={"a":)", "c1 a={}", "c0 a=1}"}},
      {"arguments cut into a number of pieces",
       {.tool_calls = {{.name = "f", .arguments = R"({"k":"v"})", .id = "c1"}}, .fragments = 3},
       {"c0 id=c1 name=f", R"(c0 a={"k)", R"(c0 a=":")", R"(c0 a=v"})"}},
      {"native stream",
       {.text_fragments = {"x"}, .reasoning_fragments = {"a", "b"}, .stream_text_count = 2},
       {"r:a", "r:b", "t:x", "t:word ", "t:word "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply r = c.reply;
    // repeat 2 lets the same reply answer both the streamed request and the whole one that
    // follows.
    r.repeat = 2;
    fake_.script({r});
    Client client(fake_.port());
    const std::string path = c.ollama ? "/api/chat" : "/v1/chat/completions";
    Reply streamed = client.post(path, {{"model", "m"}, {"stream", true}});
    ASSERT_FALSE(streamed.error) << streamed.error.message();
    std::vector<std::string> events = describe_stream(streamed.body, !c.ollama);
    std::vector<std::string> expected = c.events;
    if (c.ollama) {
      expected.push_back("done");
    } else {
      expected.insert(expected.begin(), "role");
      // For SSE the expectation gains the role event in front, then the finish reason chosen by
      // whether there are tool calls, then DONE. For NDJSON it gains only the final done object.
      expected.push_back(r.tool_calls.empty() ? "end:stop" : "end:tool_calls");
      expected.push_back("DONE");
    }
    EXPECT_EQ(events, expected);

    // A whole reply carries the same texts joined.
    Reply whole = client.post(path, {{"model", "m"}, {"stream", false}});
    json msg = c.ollama ? json::parse(whole.body)["message"] : json::parse(whole.body)["choices"][0]["message"];
    std::string text, reasoning;
    // The whole reply's content and reasoning must equal the "t:" and "r:" pieces of the stream
    // joined, counted words included.
    for (const auto& e : events) {
      if (e.starts_with("t:")) text += e.substr(2);
      if (e.starts_with("r:")) reasoning += e.substr(2);
    }
    EXPECT_EQ(msg["content"].is_null() ? "" : msg["content"].get<std::string>(), text);
    EXPECT_EQ(msg.value(c.ollama ? "thinking" : "reasoning_content", ""), reasoning);
    for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
      std::string expected_args;
      for (const auto& p : r.tool_calls[i].argument_fragments) expected_args += p;
      // The expected arguments are the joined fragments, or the plain arguments when no fragments
      // were given.
      if (expected_args.empty()) expected_args = r.tool_calls[i].arguments;
      EXPECT_EQ(msg["tool_calls"][i]["function"]["arguments"], expected_args);
    }
  }
}

TEST_F(FakeProviderTest, StampedTextCarriesTheSendTime) {
  fake_.script({stream_deltas_reply(3, true)});
  Client client(fake_.port());
  // The stamps can be compared with these times because the provider runs in this process on the
  // same steady_clock. Each stamp must fall between the request and the end of the reply, and they
  // must not decrease.
  const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
  Reply r = client.post("/v1/chat/completions", {{"model", "m"}, {"stream", true}});
  const auto after = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_FALSE(r.error) << r.error.message();
  std::vector<long long> stamps;
  for (const auto& e : describe_stream(r.body, true)) {
    if (e.starts_with("t:")) stamps.push_back(std::stoll(e.substr(2)));
  }
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_GE(stamps.front(), before);
  EXPECT_LE(stamps.back(), after);
}

// Reads a streamed reply piece by piece over its own connection, so a stream that has not ended (or never will)
// can be looked at while it is open. Every read has a limit, so a fault shows as a failure, not a stuck test.
class StreamReader {
 public:
  // The request asks for a stream and is written at once. The chunk-header callback records each
  // chunk's size as the parser meets it, so pacing can be observed.
  StreamReader(unsigned short port, const std::string& target) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = R"({"model":"m","stream":true})";
    req.prepare_payload();
    http::write(socket_, req);
    parser_.body_limit(boost::none);
    parser_.on_chunk_header(on_chunk_);
  }

  // Reads until `events` complete events have arrived; false when the body ended or broke first.
  bool wait_for(std::size_t events, bool sse) {
    while (describe_stream(body(), sse).size() < events) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Reads to the end of the body or of the connection.
  void read_to_end() {
    while (read_some()) {
    }
  }

  const std::string& body() { return parser_.get().body(); }
  bool complete() const { return parser_.is_done(); }
  const beast::error_code& error() const { return error_; }
  const std::vector<std::size_t>& chunk_sizes() const { return chunk_sizes_; }
  void close() { socket_.close(); }
  // The provider has not closed the connection (looked at without waiting). What has arrived meanwhile is kept
  // for the parser.
  bool still_open() {
    for (;;) {
      auto room = buffer_.prepare(4096);
      ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  // Runs one async read on the private io_context for at most 30 s. restart() is needed because a
  // previous run leaves the context stopped. On a timeout the socket is cancelled and the context
  // is run until the handler has finished, because the handler captures `finished` by reference
  // and must not run after this frame is gone.
  bool read_some() {
    if (parser_.is_done() || error_) return false;
    bool finished = false;
    http::async_read_some(socket_, buffer_, parser_, [&](beast::error_code ec, std::size_t) {
      error_ = ec;
      finished = true;
    });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(30));
    if (!finished) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      ADD_FAILURE() << "no progress on the stream within 30 s";
      return false;
    }
    return !error_;
  }

  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::vector<std::size_t> chunk_sizes_;
  // A member, so the callback lives as long as the parser it is given to in the constructor. The
  // size > 0 check skips the closing zero-length chunk.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_ =
      [this](std::uint64_t size, beast::string_view, beast::error_code&) {
        if (size > 0) chunk_sizes_.push_back(size);
      };
  http::response_parser<http::string_body> parser_;
  beast::error_code error_;
};

TEST_F(FakeProviderTest, CutHangingAndPacedStreams) {
  enum class Then { read_to_end, stop_provider, client_leaves };
  const ScriptedReply text{.text = "abcd"};  // role, four pieces, finish, [DONE]: seven events
  auto with = [&](auto change) {
    ScriptedReply r = text;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t wait_for;  // events that must arrive before `then`
    Then then;
    std::size_t events;  // events seen in the end
    bool ollama = false;
    bool held = false;  // the connection stays open while others are served
  };
  // "abcd" streams as role, a, b, c, d, finish, DONE. cut_after 3 leaves role, a, b, and 6 leaves
  // everything but DONE. A hang after the body holds before the finish event, so 5 events arrive.
  // The native stream has no role event, so 4 arrive. With 600 s pacing, only the first event
  // comes.
  const Case cases[] = {
      {"cut after three events", with([](auto& r) { r.cut_after = 3; }), 3, Then::read_to_end, 3},
      {"cut before anything", with([](auto& r) { r.cut_after = 0; }), 0, Then::read_to_end, 0},
      {"cut right before [DONE]", with([](auto& r) { r.cut_after = 6; }), 6, Then::read_to_end, 6},
      {"hanging after the body", with([](auto& r) { r.hang = true; }), 5, Then::stop_provider, 5, false, true},
      {"hanging midway, client leaves", with([](auto& r) {
         r.hang = true;
         r.cut_after = 2;
       }),
       2, Then::client_leaves, 2, false, true},
      {"native stream hanging", with([](auto& r) { r.hang = true; }), 4, Then::stop_provider, 4, true, true},
      {"paced: the first event comes while the others wait", with([](auto& r) { r.chunk_delay_ms = 600'000; }), 1,
       Then::stop_provider, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script({c.reply});
    StreamReader reader(fake_.port(), c.ollama ? "/api/chat" : "/v1/chat/completions");
    ASSERT_TRUE(reader.wait_for(c.wait_for, !c.ollama));
    // A held connection must not block others: a second client is served while the stream is still
    // open.
    if (c.held) {
      Client other(fake_.port());
      EXPECT_EQ(other.post("/v1/chat/completions", {{"model", "m"}}).status, 200);
      EXPECT_TRUE(reader.still_open());
    }
    switch (c.then) {
      case Then::read_to_end:
        reader.read_to_end();
        break;
      case Then::stop_provider:
        // stop() must close the hanging or paced stream at once, so read_to_end sees an error. The
        // provider is then restarted for the following cases.
        fake_.stop();  // must not wait for the stream
        reader.read_to_end();
        ASSERT_NE(fake_.start(), 0) << fake_.last_error();
        break;
      // The client closes its own end. There is nothing more to read, so only the absence of an
      // end marker is checked below.
      case Then::client_leaves:
        reader.close();
        break;
    }
    if (c.then != Then::client_leaves) {
      // Every case other than the client leaving must end with the body incomplete, an error, and
      // exactly the expected number of whole events.
      EXPECT_FALSE(reader.complete()) << "an unfinished stream must not read as complete";
      EXPECT_TRUE(reader.error());
      EXPECT_EQ(describe_stream(reader.body(), !c.ollama).size(), c.events);
    }
    EXPECT_EQ(reader.body().find("[DONE]"), std::string::npos);
    EXPECT_EQ(reader.body().find("\"done\":true"), std::string::npos);
  }

  // Paced, every event is an HTTP chunk of its own: the client can see the fragments arrive one by one.
  fake_.script({with([](auto& r) { r.chunk_delay_ms = 1; })});
  StreamReader paced(fake_.port(), "/v1/chat/completions");
  paced.read_to_end();
  ASSERT_TRUE(paced.complete()) << paced.error().message();
  std::vector<std::size_t> event_sizes;
  const std::string& body = paced.body();
  for (std::size_t start = 0, next; (next = body.find("\n\n", start)) != std::string::npos; start = next + 2) {
    event_sizes.push_back(next + 2 - start);
  }
  EXPECT_EQ(event_sizes.size(), 7u);
  EXPECT_EQ(paced.chunk_sizes(), event_sizes);
}

TEST(ParseScript, ReadsStreamShapes) {
  json script = json::parse(R"([
    {"text_fragments": ["a", "b"], "reasoning_fragments": ["r"], "fragments": 2, "tool_call_split": "name_alone",
     "interleave_calls": true, "tool_calls": [{"name": "f", "argument_fragments": ["{", "}"]}]},
    {"stream_text_count": 100, "stamp_text": true, "cut_after": 0, "hang": true}
  ])");
  auto replies = parse_script(script);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text_fragments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(replies[0].reasoning_fragments, (std::vector<std::string>{"r"}));
  EXPECT_EQ(replies[0].fragments, 2);
  EXPECT_EQ(replies[0].tool_call_split, ToolCallSplit::name_alone);
  EXPECT_TRUE(replies[0].interleave_calls);
  EXPECT_EQ(replies[0].tool_calls[0].argument_fragments, (std::vector<std::string>{"{", "}"}));
  EXPECT_EQ(replies[1].stream_text_count, 100);
  EXPECT_TRUE(replies[1].stamp_text);
  EXPECT_EQ(replies[1].cut_after, 0);
  EXPECT_TRUE(replies[1].hang);
  // A reply without cut_after keeps it empty, so it is distinct from cut_after 0, which cuts
  // before anything.
  EXPECT_FALSE(replies[0].cut_after.has_value());

  // Fragments exclude their plain counterparts, and types and ranges are checked. stamp_text is
  // refused without stream_text_count, since only counted events carry stamps.
  const std::pair<const char*, const char*> bad[] = {
      {R"([{"text": "x", "text_fragments": ["x"]}])", "\"text\" and \"text_fragments\" exclude each other"},
      {R"([{"reasoning": "x", "reasoning_fragments": ["x"]}])", "exclude each other"},
      {R"([{"tool_calls": [{"name": "f", "arguments": "{}", "argument_fragments": ["{}"]}]}])", "exclude each other"},
      {R"([{"text_fragments": "x"}])", "\"text_fragments\" must be an array of strings"},
      {R"([{"reasoning_fragments": [1]}])", "must be an array of strings"},
      {R"([{"tool_call_split": "sideways"}])", "\"tool_call_split\" must be one of"},
      {R"([{"cut_after": -1}])", "\"cut_after\" is out of range"},
      {R"([{"stream_text_count": 10000001}])", "\"stream_text_count\" is above"},
      {R"([{"stamp_text": true}])", "needs \"stream_text_count\""},
      {R"([{"hang": "yes"}])", "\"hang\" must be true or false"},
  };
  for (const auto& [text, expected] : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(try_parse_script(json::parse(text), error).has_value());
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace pelmox::fake
