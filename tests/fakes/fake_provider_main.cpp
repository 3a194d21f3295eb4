// fake_provider [--host 127.0.0.1] [--port N] [--script FILE.json | --tool-rounds N | --stream-deltas N] [--loop]
//               [--echo-user] [--no-record]
// Serves scripted model replies until SIGTERM or SIGINT. --stream-deltas answers every request with a stream of N
// small text events sent at full speed. --echo-user brings the request's last user message into every reply
// (echo_user in fake_provider.hpp); --no-record keeps no requests (GET /_requests lists none), for runs of hours.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "fakes/serve_until_signal.hpp"

namespace {

constexpr const char* kUsage =
    "usage: fake_provider [--host 127.0.0.1] [--port N] [--script FILE.json | --tool-rounds N | --stream-deltas N]"
    " [--loop] [--echo-user] [--no-record]\n";

// Prints the message and the usage on stderr and returns exit status 2, so main can return the
// result directly.
int usage_error(const std::string& message) {
  std::cerr << "fake_provider: " << message << "\n" << kUsage;
  return 2;
}

// Same exit status as a usage error but without the usage text: the arguments were well formed and
// it is the script file that is at fault.
int script_error(const std::string& message) {
  std::cerr << "fake_provider: " << message << "\n";
  return 2;
}

// Accepts only a whole decimal in [min, max]. Empty text, trailing characters ("12x") and values
// out of range are refused, and `out` is then left unchanged. strtol skips leading spaces and
// takes a sign, so " 80" passes. Overflowing input clamps to LONG_MAX, which is above every max
// used here.
bool parse_number(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  std::string script_file;
  // -1 marks "not given", because 0 is a valid count: 0 tool rounds gives a script that only
  // answers "done".
  long tool_rounds = -1;
  long stream_deltas = -1;
  bool loop = false;
  bool echo_user = false;
  bool record = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argv entry and advances i, so the loop does not read that entry as a flag.
    // Returns false when the flag is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--loop") {
      loop = true;
    } else if (arg == "--echo-user") {
      echo_user = true;
    } else if (arg == "--no-record") {
      record = false;
    } else if (arg == "--host") {
      if (!value(host)) return usage_error("--host needs a value");
    } else if (arg == "--port") {
      if (!value(v) || !parse_number(v, 0, 65535, port)) return usage_error("--port needs a number from 0 to 65535");
    } else if (arg == "--script") {
      if (!value(script_file)) return usage_error("--script needs a file");
    } else if (arg == "--tool-rounds") {
      if (!value(v) || !parse_number(v, 0, 1'000'000, tool_rounds)) {
        return usage_error("--tool-rounds needs a number from 0 to 1000000");
      }
    } else if (arg == "--stream-deltas") {
      if (!value(v) || !parse_number(v, 1, 10'000'000, stream_deltas)) {
        return usage_error("--stream-deltas needs a number from 1 to 10000000");
      }
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }
  // At most one reply source may be given. With none, the queue stays empty and every request gets
  // the fallback "ok".
  if (int(!script_file.empty()) + int(tool_rounds >= 0) + int(stream_deltas >= 0) > 1) {
    return usage_error("--script, --tool-rounds and --stream-deltas exclude each other");
  }

  pelmox::fake::FakeProvider provider;
  std::vector<pelmox::fake::ScriptedReply> replies;
  pelmox::fake::ScriptedReply fallback;
  fallback.text = "ok";
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    if (!in) return script_error("cannot read script " + script_file);
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) return script_error("script " + script_file + " is not valid JSON");
    std::string error;
    auto parsed = pelmox::fake::try_parse_script(j, error);
    if (!parsed) return script_error("script " + script_file + ": " + error);
    replies = std::move(*parsed);
  } else if (tool_rounds >= 0) {
    replies = pelmox::fake::tool_rounds_script(static_cast<int>(tool_rounds));
  } else if (stream_deltas >= 0) {
    // The stream is set as the fallback, not queued, so with an empty queue every request is
    // answered by it.
    fallback = pelmox::fake::stream_deltas_reply(static_cast<int>(stream_deltas));
  }
  // Applied after the source is chosen, so it reaches replies from a script file, from tool
  // rounds, and from the fallback alike.
  if (echo_user) {
    for (auto& r : replies) r.echo_user = true;
    fallback.echo_user = true;
  }
  provider.script(std::move(replies));
  provider.set_fallback(std::move(fallback));
  provider.set_loop(loop);
  provider.set_recording(record);

  // The port was bounded to 0..65535, so the cast keeps its value. The lambda reads base_url each
  // time it is called, so it reflects the port actually bound.
  return pelmox::fake::serve_until_signal("fake_provider", provider, static_cast<unsigned short>(port), host,
                                          [&] { return provider.base_url(); });
}
