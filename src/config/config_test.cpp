/*
 * Tests the configuration module through its public functions: parse_config turning TOML text into
 * a Config with defaults and error messages, builtin_config, resolve_env_refs replacing
 * whole-value ${NAME} references in secret fields through an injected lookup, and load_config
 * choosing between an explicitly named file and a search list. The load tests run inside a
 * TempCwd, so relative paths such as config.toml land in a throwaway directory. They also pass an
 * explicit home directory instead of the real one. The error tests check only a substring of each
 * message, so wording around the checked part can change freely.
 */
#include "config/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace pelmox {
namespace {

namespace fs = std::filesystem;

// A fresh directory that the test also makes the working directory; both are undone at the end.
class TempCwd {
 public:
  // mkdtemp fills in the XXXXXX in place, which is why the template is a mutable std::string
  // passed through data(). The old working directory is saved before switching, so the destructor
  // can return to it.
  TempCwd() {
    std::string tmpl = (fs::temp_directory_path() / "pelmox-config-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Restores the old working directory before removing the tree, so the process is never left
  // inside a deleted directory.
  ~TempCwd() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_, old_;
};

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A bare [llm] table is the smallest input that parses; every other value comes from defaults.
// Optional fields such as num_ctx, default_provider, max_context_tokens, web_password and
// plugins.dir are expected to be absent, not zero or empty.
TEST(ParseConfig, OnlyLlmGivesEveryDefault) {
  auto r = parse_config("[llm]\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = *r;
  EXPECT_EQ(c.llm.api_base, "");
  EXPECT_EQ(c.llm.model, "");
  EXPECT_DOUBLE_EQ(c.llm.temperature, 0.7);
  EXPECT_EQ(c.llm.max_tokens, 4096u);
  EXPECT_FALSE(c.llm.num_ctx);
  EXPECT_FALSE(c.llm.default_provider);
  EXPECT_EQ(c.agent.max_iterations, 25u);
  EXPECT_EQ(c.agent.task_timeout_secs, 600u);
  EXPECT_EQ(c.agent.autonomy, "supervised");
  EXPECT_FALSE(c.agent.max_context_tokens);
  EXPECT_EQ(c.tools.tool_timeout, 60u);
  EXPECT_TRUE(c.tools.enable_shell);
  EXPECT_TRUE(c.tools.enable_file_write);
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.port, 7878);
  EXPECT_TRUE(c.server.auto_open_browser);
  EXPECT_TRUE(c.server.enable_web_auth);
  EXPECT_FALSE(c.server.web_password);
  EXPECT_TRUE(c.server.allowed_origins.empty());
  EXPECT_EQ(c.server.max_connections, 1024u);
  EXPECT_FALSE(c.wechat_work.enable);
  EXPECT_EQ(c.wechat_work.api_base, "https://qyapi.weixin.qq.com/cgi-bin");
  EXPECT_TRUE(c.tovira.enable_presearch);
  EXPECT_FALSE(c.plugins.dir);
  EXPECT_TRUE(c.mcp_servers.empty());
  EXPECT_TRUE(c.skills.empty());

  // Present and empty means the same as left out.
  auto empty_sections = parse_config("[llm]\n[agent]\n[tools]\n[server]\n[wechat_work]\n[tovira]\n[plugins]\n");
  ASSERT_TRUE(empty_sections.ok()) << empty_sections.error().message;
  EXPECT_EQ(empty_sections->agent.max_iterations, 25u);
  EXPECT_EQ(empty_sections->server.port, 7878);
  EXPECT_TRUE(empty_sections->tools.enable_shell);
  EXPECT_TRUE(empty_sections->tovira.enable_presearch);
}

TEST(ParseConfig, ReadsEveryKey) {
  auto r = parse_config(R"(
[llm]
api_base = "http://localhost:11434/v1"
api_key = "${KEY}"
model = "qwen"
temperature = 1
max_tokens = 100
num_ctx = 8192
default_provider = "b"
unknown_key = [1, 2]

[llm.providers.b]
name = "Bee"
api_base = "http://b"
model = "mb"
max_thinking_length = 500
enable_thinking = true
native_ollama = true

[llm.providers.a]
api_base = "http://a"
model = "ma"
temperature = 0.2

[agent]
max_iterations = 7
autonomy = "YOLO"
max_context_tokens = 9000
keep_reasoning_in_context = true
task_timeout_secs = 5

[tools]
enable_shell = false
enable_file_write = false
tool_timeout = 3
allowed_workdirs = ["/tmp", "~/w"]

[server]
host = "0.0.0.0"
port = 0
auto_open_browser = false
web_password = "pw"
enable_web_auth = false
allowed_origins = ["http://localhost:5173", "https://ui.example"]
max_connections = 64
[[server.web_users]]
name = "ann"
password = "secret"

[wechat_work]
enable = true
corp_id = "corp"
agent_id = -42
secret = "s"
token = "t"
encoding_aes_key = "k"
api_base = "http://127.0.0.1:9/cgi-bin"

[tovira]
base_api = "  "
api_key = "tk"
enable_presearch = false

[mcp_servers.fs]
command = "npx"
args = ["-y", "server"]
env = { ROOT = "/data" }

[mcp_servers.web]
transport = "sse"
url = "http://x/sse"

[plugins]
dir = "~/.pelmox/plugins"

[[skills]]
name = "review"
description = "Review code"
prompt = "审查代码"
)");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = *r;
  EXPECT_EQ(c.llm.api_key, "${KEY}");  // references are resolved later, not by the parser
  EXPECT_DOUBLE_EQ(c.llm.temperature, 1.0);
  EXPECT_EQ(c.llm.max_tokens, 100u);
  EXPECT_EQ(c.llm.num_ctx, 8192u);
  EXPECT_EQ(c.llm.default_provider, "b");
  ASSERT_EQ(c.llm.providers.size(), 2u);
  // Providers appear as b then a in the text, yet begin() yields a, so the container is ordered by
  // name and not by file order.
  EXPECT_EQ(c.llm.providers.begin()->first, "a");
  // Provider a leaves out name, max_tokens and enable_thinking, so those take defaults; max_tokens
  // gets 4096, the same as the top-level default. Its own temperature of 0.2 is kept.
  const ProviderConfig& a = c.llm.providers.at("a");
  EXPECT_FALSE(a.name);
  EXPECT_DOUBLE_EQ(a.temperature, 0.2);
  EXPECT_EQ(a.max_tokens, 4096u);
  EXPECT_FALSE(a.enable_thinking);
  const ProviderConfig& b = c.llm.providers.at("b");
  EXPECT_EQ(b.name, "Bee");
  EXPECT_EQ(b.model, "mb");
  EXPECT_EQ(b.max_thinking_length, 500u);
  EXPECT_TRUE(b.enable_thinking);
  EXPECT_TRUE(b.native_ollama);
  EXPECT_EQ(c.agent.max_iterations, 7u);
  // autonomy is stored exactly as written; the parser does not reject a value like YOLO.
  EXPECT_EQ(c.agent.autonomy, "YOLO");
  EXPECT_EQ(c.agent.max_context_tokens, 9000u);
  EXPECT_TRUE(c.agent.keep_reasoning_in_context);
  EXPECT_EQ(c.agent.task_timeout_secs, 5u);
  EXPECT_FALSE(c.tools.enable_shell);
  EXPECT_EQ(c.tools.allowed_workdirs, (std::vector<std::string>{"/tmp", "~/w"}));
  // port = 0 is accepted, unlike max_connections = 0, which the rejection cases require to be at
  // least 1.
  EXPECT_EQ(c.server.port, 0);
  EXPECT_EQ(c.server.web_password, "pw");
  ASSERT_EQ(c.server.web_users.size(), 1u);
  EXPECT_EQ(c.server.web_users[0].name, "ann");
  EXPECT_EQ(c.server.web_users[0].password, "secret");
  EXPECT_EQ(c.server.allowed_origins, (std::vector<std::string>{"http://localhost:5173", "https://ui.example"}));
  EXPECT_EQ(c.server.max_connections, 64u);
  // agent_id is signed, so -42 parses, while the unsigned fields reject negatives.
  EXPECT_EQ(c.wechat_work.agent_id, -42);
  EXPECT_EQ(c.wechat_work.api_base, "http://127.0.0.1:9/cgi-bin");
  // A whitespace-only base_api is kept verbatim; the parser does not trim it.
  EXPECT_EQ(c.tovira.base_api, "  ");
  EXPECT_FALSE(c.tovira.enable_presearch);
  ASSERT_EQ(c.mcp_servers.size(), 2u);
  // fs gives a command but no transport, so transport defaults to stdio and url stays empty; web
  // sets transport and url instead.
  EXPECT_EQ(c.mcp_servers.at("fs").transport, "stdio");
  EXPECT_EQ(c.mcp_servers.at("fs").args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(c.mcp_servers.at("fs").env, (std::map<std::string, std::string>{{"ROOT", "/data"}}));
  EXPECT_FALSE(c.mcp_servers.at("fs").url);
  EXPECT_EQ(c.mcp_servers.at("web").url, "http://x/sse");
  EXPECT_EQ(c.plugins.dir, "~/.pelmox/plugins");
  ASSERT_EQ(c.skills.size(), 1u);
  EXPECT_EQ(c.skills[0].prompt, "审查代码");
}

// Each case is wrong in exactly one way. Messages name the key in backticks; type errors add the
// expected type and what was found with its line. Syntax errors from the TOML reader, such as an
// unclosed header or a duplicate key, report the line where they occur.
TEST(ParseConfig, RejectsWithAMessageNamingTheProblem) {
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  };
  // A negative integer for an unsigned field is an invalid value, but a string or float there is
  // an invalid type. 4294967296 is one past the 32-bit maximum and 65536 one past the 16-bit
  // maximum, so each is reported as out of range. Array elements and inline-table entries are
  // named by path, as in allowed_workdirs[1] and env.A.
  const std::vector<Case> cases = {
      {"", "missing field `llm`"},
      {"[agent]\nmax_iterations = 5\n", "missing field `llm`"},
      {"llm = 5\n", "invalid type for `llm`: expected a table"},
      {"[llm]\n[agent]\nmax_iterations = -1\n", "invalid value for `max_iterations`: expected an unsigned integer"},
      {"[llm]\n[agent]\nmax_iterations = \"x\"\n",
       "invalid type for `max_iterations`: expected an unsigned integer, found a string at line 3"},
      {"[llm]\n[agent]\nmax_context_tokens = 1.5\n", "invalid type for `max_context_tokens`"},
      {"[llm]\nmax_tokens = 4294967296\n", "`max_tokens`: 4294967296 is out of range for a 32-bit"},
      {"[llm]\n[server]\nport = 65536\n", "`port`: 65536 is out of range for a 16-bit"},
      {"[llm]\n[server]\nport = -1\n", "invalid value for `port`"},
      {"[llm]\n[server]\nmax_connections = 0\n", "invalid value for `max_connections`: expected at least 1"},
      {"[llm]\ntemperature = \"hot\"\n", "invalid type for `temperature`: expected a float"},
      {"[llm]\n[tools]\nenable_shell = \"yes\"\n", "invalid type for `enable_shell`: expected a boolean"},
      {"[llm]\n[tools]\nallowed_workdirs = [\"a\", 1]\n", "invalid type for `allowed_workdirs[1]`"},
      {"[llm]\n[server]\nallowed_origins = \"http://x\"\n", "invalid type for `allowed_origins`"},
      {"[llm]\n[wechat_work]\nagent_id = 1.0\n", "invalid type for `agent_id`: expected an integer"},
      {"[llm]\n[llm.providers.local]\napi_base = \"http://x\"\n", "missing field `model` in `llm.providers.local`"},
      {"[llm]\n[llm.providers.local]\nmodel = \"m\"\n", "missing field `api_base`"},
      {"[llm]\n[llm.providers.local]\napi_base = \"b\"\nmodel = \"m\"\nnum_ctx = -3\n", "`num_ctx`"},
      {"[llm]\n[[server.web_users]]\nname = \"a\"\n", "missing field `password`"},
      {"[llm]\n[[server.web_users]]\npassword = \"a\"\n", "missing field `name`"},
      {"[llm]\n[[skills]]\nname = \"a\"\ndescription = \"b\"\n", "missing field `prompt`"},
      {"skills = 3\n[llm]\n", "invalid type for `skills`"},
      {"[llm]\n[mcp_servers.x]\nenv = { A = 1 }\n", "invalid type for `env.A`"},
      {"[llm]\n[mcp_servers]\nx = 1\n", "invalid type for `x`: expected a table"},
      {"[llm]\n[plugins]\ndir = 1\n", "invalid type for `dir`"},
      {"[llm\nmodel = 1\n", "line 1"},
      {"[llm]\nmodel = \"a\"\nmodel = \"b\"\n", "line 3"},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses, so later cases are only
  // checked once every earlier one fails as expected.
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos)
        << "text: " << c.text << "\nmessage: " << r.error().message;
  }
}

// Uses the boundary value of each width: 4294967295 is the unsigned 32-bit maximum and
// 9223372036854775807 the signed 64-bit maximum, the largest integer TOML text can hold. 65535 is
// the 16-bit maximum, and agent_id gets the int64 minimum. temperature = 0 shows that an integer
// is accepted where a float is expected.
TEST(ParseConfig, AcceptsTheEdgesOfEachType) {
  auto r = parse_config(
      "[llm]\nmax_tokens = 4294967295\ntemperature = 0\n"
      "[agent]\nmax_iterations = 9223372036854775807\n"
      "[server]\nport = 65535\n[wechat_work]\nagent_id = -9223372036854775808\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->llm.max_tokens, 4294967295u);
  EXPECT_DOUBLE_EQ(r->llm.temperature, 0.0);
  EXPECT_EQ(r->agent.max_iterations, 9223372036854775807u);
  EXPECT_EQ(r->server.port, 65535);
  EXPECT_EQ(r->wechat_work.agent_id, std::numeric_limits<std::int64_t>::min());
}

// builtin_config is what load_config returns when no candidate file loads: the parse defaults plus
// a public endpoint and model, with an empty api_key.
TEST(BuiltinConfig, IsTheDefaultsWithThePublicEndpoint) {
  const Config c = builtin_config();
  EXPECT_EQ(c.llm.api_base, "https://api.openai.com/v1");
  EXPECT_EQ(c.llm.model, "gpt-4o");
  EXPECT_EQ(c.llm.api_key, "");
  EXPECT_EQ(c.agent.max_iterations, 25u);
  EXPECT_EQ(c.server.port, 7878);
}

// Only a value that is exactly ${NAME} is replaced; any surrounding text, even one space, leaves
// it literal, as do $K, {K} and the empty ${}. A reference whose name the lookup does not find
// becomes empty rather than staying as ${...}. The BAD entry also ends up empty, although the
// lookup does return a value for it.
TEST(ResolveEnvRefs, ReplacesOnlyExactReferences) {
  const std::map<std::string, std::string> vars = {{"K", "value"}, {"BAD", "\xff\xfe"}, {"EMPTY", ""}};
  // The lookup is injected, so the test controls the environment. It returns nullopt for any name
  // not in vars.
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string value, expected;
  };
  const std::vector<Case> cases = {
      {"${K}", "value"},       {"x${K}", "x${K}"},   {"${K} ", "${K} "}, {" ${K}", " ${K}"},
      {"${}", "${}"},          {"${UNSET}", ""},     {"${BAD}", ""},     {"${EMPTY}", ""},
      {"$K", "$K"},            {"{K}", "{K}"},       {"", ""},           {"plain-key", "plain-key"},
      {"${A=B}", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Config, so a substitution from one case cannot carry into the next.
    Config config;
    config.llm.api_key = c.value;
    resolve_env_refs(config, env);
    EXPECT_EQ(config.llm.api_key, c.expected) << c.value;
  }
}

TEST(ResolveEnvRefs, TouchesOnlySecretFields) {
  // The lookup wraps every name in angle brackets, so any field that changes was resolved. Only
  // the API keys (top-level and per provider) and the three wechat_work secrets are resolved.
  // web_password, the web user credentials, corp_id, MCP env values and model all keep their
  // literal text.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> { return "<" + name + ">"; };
  Config c;
  c.llm.api_key = "${A}";
  c.llm.providers["p"].api_key = "${B}";
  c.wechat_work.secret = "${C}";
  c.wechat_work.token = "${D}";
  c.wechat_work.encoding_aes_key = "${E}";
  c.tovira.api_key = "${F}";
  c.server.web_password = "${G}";
  c.server.web_users.push_back({"${H}", "${I}"});
  c.wechat_work.corp_id = "${J}";
  c.mcp_servers["m"].env["X"] = "${K}";
  c.llm.model = "${L}";
  resolve_env_refs(c, env);
  EXPECT_EQ(c.llm.api_key, "<A>");
  EXPECT_EQ(c.llm.providers["p"].api_key, "<B>");
  EXPECT_EQ(c.wechat_work.secret, "<C>");
  EXPECT_EQ(c.wechat_work.token, "<D>");
  EXPECT_EQ(c.wechat_work.encoding_aes_key, "<E>");
  EXPECT_EQ(c.tovira.api_key, "<F>");
  EXPECT_EQ(c.server.web_password, "${G}");
  EXPECT_EQ(c.server.web_users[0].name, "${H}");
  EXPECT_EQ(c.server.web_users[0].password, "${I}");
  EXPECT_EQ(c.wechat_work.corp_id, "${J}");
  EXPECT_EQ(c.mcp_servers["m"].env["X"], "${K}");
  EXPECT_EQ(c.llm.model, "${L}");
}

// With an explicit path, every failure is returned as an error instead of falling back: a missing
// file, a directory, text that fails to parse, or bytes the reader refuses. Read failures quote
// the path as given and append the system error text. Parse failures prefix the parser's message.
TEST(LoadConfig, NamedFileFailuresAreFatal) {
  TempCwd cwd;
  const std::string missing = (cwd.dir() / "nope.toml").string();
  auto r = load_config(missing, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to read config '" + missing + "': No such file or directory");

  auto dir = load_config(cwd.dir().string(), std::nullopt);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "Failed to read config '" + cwd.dir().string() + "': Is a directory");

  write_file(cwd.dir() / "bad.toml", "[agent]\n");
  auto bad = load_config("bad.toml", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Failed to parse config: missing field `llm`");

  write_file(cwd.dir() / "binary.toml", "[llm]\nmodel = \"\xff\"\n");
  auto binary = load_config("binary.toml", std::nullopt);
  ASSERT_FALSE(binary.ok());
  // rfind with position 0 is a starts-with check, because the rest of this message is not pinned
  // down here.
  EXPECT_EQ(binary.error().message.rfind("Failed to read config 'binary.toml': ", 0), 0u) << binary.error().message;

  // A named file is used even when ./config.toml would parse.
  write_file(cwd.dir() / "config.toml", "[llm]\nmodel = \"cwd\"\n");
  write_file(cwd.dir() / "other.toml", "[llm]\nmodel = \"other\"\n");
  // The relative path resolves against the TempCwd directory, and source records the path exactly
  // as it was passed.
  auto good = load_config("other.toml", std::nullopt);
  ASSERT_TRUE(good.ok()) << good.error().message;
  EXPECT_EQ(good->config.llm.model, "other");
  EXPECT_EQ(good->source, fs::path("other.toml"));
}

// Without an explicit path, the candidates are tried in order: ./config.toml, then the
// Library/Application Support file under home, then home/.pelmox/config.toml. A candidate that
// fails to read or parse is skipped without an error. When none succeeds, the built-in config is
// returned with no source.
TEST(LoadConfig, SearchListSkipsBrokenCandidatesSilently) {
  TempCwd cwd;
  const fs::path home = cwd.dir() / "home";
  const fs::path library = home / "Library" / "Application Support" / "pelmox" / "config.toml";
  const fs::path dot = home / ".pelmox" / "config.toml";
  fs::create_directories(home);

  // Nothing anywhere: the built-in configuration, and nothing is created.
  auto none = load_config(std::nullopt, home);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->source);
  EXPECT_EQ(none->config.llm.model, "gpt-4o");
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists("config.toml"));

  write_file(dot, "[llm]\nmodel = \"dot\"\n");
  write_file("config.toml", "[llm]\nmax_tokens = -1\n");  // broken: skipped
  auto r = load_config(std::nullopt, home);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->config.llm.model, "dot");
  EXPECT_EQ(r->source, dot);

  // Written after the .pelmox file already exists, yet it wins, so the Library path ranks above
  // .pelmox.
  write_file(library, "[llm]\nmodel = \"library\"\n");
  r = load_config(std::nullopt, home);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->config.llm.model, "library");

  // A now-valid ./config.toml outranks both home files.
  write_file("config.toml", "[llm]\nmodel = \"cwd\"\n");
  r = load_config(std::nullopt, home);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->config.llm.model, "cwd");
  EXPECT_EQ(r->source, fs::path("config.toml"));

  // Without a home directory only the working directory is searched.
  write_file("config.toml", "not toml");
  r = load_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  // The broken ./config.toml is skipped and no home path is tried, so the result is the built-in
  // config with no source.
  EXPECT_FALSE(r->source);
  EXPECT_EQ(r->config.llm.model, "gpt-4o");
}

}  // namespace
}  // namespace pelmox
