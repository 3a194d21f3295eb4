// How fast a streamed OpenAI-compatible reply is turned into chunks: the client's line splitter and event decoder
// over a stream recorded from the fake provider (reasoning, then text, then two tool calls whose arguments arrive
// in many pieces), fed in pieces of the size an HTTP transfer delivers. One core, no network.
//
// Prints Markdown table rows: | measure | result | target |. `sse_decode_bench --dump FILE` also writes the recorded
// stream to FILE.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "llm/line_splitter.hpp"
#include "llm/sse_event.hpp"
#include "llm/stream_pump.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 16 * 1024;  // what a transfer hands over per read
constexpr int kRuns = 7;                   // best of, each at least kMinRun long
constexpr auto kMinRun = std::chrono::milliseconds(300);

// Token-sized pieces of mixed English and Chinese, as models stream them.
std::vector<std::string> token_pieces(std::size_t n, std::size_t seed) {
  static const char* words[] = {"The",  " file", " is",     " read", ",",      " then", " 我们", "检查",
                                " the", " 结果", " output", ".",     " Next",  " step", "：",    " run",
                                " ls",  " -la",  "\\n",     " 完成", " quite", " well", " 了",   " ok"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(words[(i * 7 + seed) % std::size(words)]);
  return out;
}

std::vector<std::string> argument_pieces(std::size_t n) {
  std::vector<std::string> out = {R"({"command": ")"};
  for (std::size_t i = 0; i + 2 < n; ++i) out.emplace_back(i % 3 ? "ls -la " : "/tmp/dir");
  out.emplace_back(R"("})");
  return out;
}

// The reply body as the fake puts it on the wire, read over a real connection.
std::string record_stream() {
  pelmox::fake::FakeProvider fake;
  pelmox::fake::ScriptedReply r;
  r.reasoning_fragments = token_pieces(1500, 3);
  r.text_fragments = token_pieces(2500, 0);
  r.tool_calls = {{.name = "run_command", .id = "call_a", .argument_fragments = argument_pieces(300)},
                  {.name = "read_file", .id = "call_b", .argument_fragments = argument_pieces(200)}};
  r.usage = nlohmann::json{{"prompt_tokens", 1200}, {"completion_tokens", 4500}, {"total_tokens", 5700}};
  fake.script({r});
  if (fake.start() == 0) {
    std::fprintf(stderr, "sse_decode_bench: %s\n", fake.last_error().c_str());
    return {};
  }
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), fake.port()});
  http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = R"({"model":"bench","stream":true})";
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) {
    std::fprintf(stderr, "sse_decode_bench: recording failed: %s\n", ec.message().c_str());
    return {};
  }
  return parser.get().body();
}

struct Pass {
  std::size_t lines = 0;
  std::size_t chunks = 0;
  std::size_t text_bytes = 0;  // content + reasoning + arguments, so the work cannot be skipped
};

Pass decode(const std::string& body) {
  Pass p;
  pelmox::LineSplitter splitter;
  pelmox::SseDecoder decoder;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    lines.clear();
    auto fed = splitter.feed(std::string_view(body).substr(at, kPiece), lines);
    if (!fed) std::fprintf(stderr, "sse_decode_bench: %s\n", fed.error().message.c_str());
    for (const auto& line : lines) {
      ++p.lines;
      pelmox::StreamStep step = decoder.decode(line);
      for (const auto& c : step.chunks) {
        ++p.chunks;
        p.text_bytes += c.content.value_or("").size() + c.reasoning.value_or("").size();
        if (c.tool_call) p.text_bytes += c.tool_call->arguments.value_or("").size();
      }
    }
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string body = record_stream();
  if (body.empty()) return 1;
  if (argc == 3 && std::string(argv[1]) == "--dump") {
    std::ofstream(argv[2], std::ios::binary) << body;
  }
  Pass first = decode(body);  // warms caches and allocator

  // The figure is only worth something if the fast event reader read these events, and read them right.
  std::size_t fast = 0, events = 0;
  for (std::size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line = std::string_view(body).substr(at, nl - at);
    if (!line.starts_with("data: {")) continue;
    ++events;
    pelmox::SseEventFields quick, general;
    const auto q = pelmox::read_sse_event_fast(line.substr(6), quick);
    if (q == pelmox::SseRead::unsure) continue;
    if (q != pelmox::read_sse_event_json(line.substr(6), general) || !(quick == general)) {
      std::fprintf(stderr, "sse_decode_bench: the readers disagree on %.*s\n", int(line.size()), line.data());
      return 1;
    }
    ++fast;
  }

  double best = 0;  // seconds per pass
  for (int run = 0; run < kRuns; ++run) {
    int passes = 0;
    const auto start = Clock::now();
    Clock::duration spent{};
    do {
      Pass p = decode(body);
      if (p.chunks != first.chunks || p.text_bytes != first.text_bytes) return 1;
      ++passes;
      spent = Clock::now() - start;
    } while (spent < kMinRun);
    const double per_pass = std::chrono::duration<double>(spent).count() / passes;
    if (best == 0 || per_pass < best) best = per_pass;
  }
  const double mb_s = static_cast<double>(body.size()) / best / 1e6;
  const double events_s = static_cast<double>(first.chunks) / best;
  std::printf(
      "| SSE decoding (line splitter + event decoder), %zu events, %.1f kB, avg %zu B/event | %.0f MB/s | "
      ">= 200 MB/s |\n",
      first.chunks, body.size() / 1e3, body.size() / std::max<std::size_t>(1, first.chunks), mb_s);
  std::printf("| SSE decoding, events (%zu of %zu read by the fast event reader) | %.2f M events/s | |\n", fast, events,
              events_s / 1e6);
  return 0;
}
