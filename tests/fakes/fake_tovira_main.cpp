// fake_tovira [--host 127.0.0.1] [--port N] [--script FILE.json] [--api-key KEY] [--delay-ms N]
// Serves the fake knowledge base until SIGTERM or SIGINT: the built-in library, replies scripted per route from
// FILE.json ({"POST /api/v1/search": [{"status": 500, "body": "boom"}], ...}), an API key every request must
// carry, and a wait before every library answer. GET /_requests shows what was received.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <pthread.h>

#include "fakes/fake_tovira.hpp"
#include "fakes/serve_until_signal.hpp"

namespace {

// Printed on stdout for --help and on stderr after each argument error.
constexpr const char* kUsage =
    "usage: fake_tovira [--host 127.0.0.1] [--port N] [--script FILE.json] [--api-key KEY] [--delay-ms N]\n";

// Returns 2, so callers can tell a bad command line from a normal exit, which returns 0 through
// --help.
int usage_error(const std::string& message) {
  std::cerr << "fake_tovira: " << message << "\n" << kUsage;
  return 2;
}

// Accepts only a whole decimal number in [min, max]. An empty text is refused before strtol could
// read it as 0. Trailing characters leave `end` short of the terminator, so "80x" is refused.
// `out` is left untouched on failure.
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
  std::string host = "127.0.0.1", script_file, key;
  long port = 0, delay = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the flag's value and advances `i` past it, so the loop does not
    // treat it as a flag. A flag given last, with nothing after it, yields false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      if (!value(host)) return usage_error("--host needs a value");
    } else if (arg == "--port") {
      if (!value(v) || !parse_number(v, 0, 65535, port)) return usage_error("--port needs a number from 0 to 65535");
    } else if (arg == "--delay-ms") {
      if (!value(v) || !parse_number(v, 0, 600'000, delay)) return usage_error("--delay-ms needs a number from 0 to 600000");
    } else if (arg == "--script") {
      if (!value(script_file)) return usage_error("--script needs a file");
    } else if (arg == "--api-key") {
      if (!value(key)) return usage_error("--api-key needs a value");
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }

  pelmox::fake::FakeTovira tovira;
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    if (!in) return usage_error("cannot read script " + script_file);
    std::stringstream text;
    text << in.rdbuf();
    // Parses with exceptions off, so malformed text yields a discarded value and a usage error
    // instead of an uncaught throw.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) return usage_error("script " + script_file + " is not valid JSON");
    std::string error;
    auto routes = pelmox::fake::parse_tovira_script(j, error);
    if (!routes) return usage_error("script " + script_file + ": " + error);
    // Routes are installed before serving begins, so the very first request already sees them.
    for (auto& [route, replies] : *routes) tovira.script(route, std::move(replies));
  }
  // Called even when --api-key was absent; the empty key then means no Authorization header is
  // demanded.
  tovira.require_key(key);
  tovira.set_library_delay_ms(static_cast<int>(delay));

  // The URL goes in as a callback rather than a string, so it is computed when serve_until_signal
  // asks for it rather than now, before anything is bound.
  return pelmox::fake::serve_until_signal("fake_tovira", tovira, static_cast<unsigned short>(port), host,
                                          [&] { return tovira.base_url(); });
}
