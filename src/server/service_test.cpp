/*
 * Tests the service helpers without starting a service: the bind guard's decision and refusal text
 * over a table of hosts and login settings, the exact banner text and which lines each fact turns
 * on or off, and the facts gathered from a configuration and a live agent. Every case starts from
 * a default ServerConfig or a fixed BannerFacts and changes only the fields under test.
 */
#include "server/service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/scripted_model.hpp"

namespace pelmox {
namespace {

// The expected refusal, with "{}" where the bind address goes; it is written out here rather than
// taken from the code under test, so a change of wording has to be made in both places.
const char* kRefusal =
    "Refusing to bind Pelmox to `{}` without [server].web_password.\nThis agent can execute shell commands and write "
    "files; exposing it on a\nnon-loopback address without authentication is unsafe.\nFix: set `web_password` in "
    "config.toml, bind to 127.0.0.1, or explicitly\nset `enable_web_auth = false` to opt out of the guard.";

// Replaces only the first "{}"; kRefusal holds exactly one, so the address lands between the
// backquotes of its first line.
std::string refusal_for(const std::string& address) {
  std::string text = kRefusal;
  text.replace(text.find("{}"), 2, address);
  return text;
}

TEST(BindGuard, RefusesOnlyAnUnprotectedNonLoopbackHost) {
  struct Case {
    std::string host;
    bool enable;
    std::optional<std::string> password;
    std::vector<WebUser> users;
    bool refused;
  };
  // Each row is host, enable_web_auth, web_password, web_users and whether the guard refuses; the
  // rows with a loopback host, a password, or the guard switched off pass, and every other row is
  // refused.
  const std::vector<Case> cases = {
      {"127.0.0.1", true, std::nullopt, {}, false},
      {"127.0.0.2", true, std::nullopt, {}, false},
      {"localhost", true, std::nullopt, {}, false},
      {"::1", true, std::nullopt, {}, false},
      {"0:0:0:0:0:0:0:1", true, std::nullopt, {}, false},
      {"0.0.0.0", true, std::nullopt, {}, true},
      {"0.0.0.0", true, "pw", {}, false},
      {"0.0.0.0", false, std::nullopt, {}, false},
      {"0.0.0.0", true, std::nullopt, {{"ann", "x"}}, true},  // users without a password do not count
      {"::ffff:127.0.0.1", true, std::nullopt, {}, true},
      {"192.168.1.5", true, std::nullopt, {}, true},
      {"LOCALHOST", true, std::nullopt, {}, true},  // the text is judged, not resolved
      {"my-laptop", true, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    ServerConfig s;
    s.host = c.host;
    s.enable_web_auth = c.enable;
    s.web_password = c.password;
    s.web_users = c.users;
    auto refusal = bind_refusal(s);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.host;
    // The refusal names the host plus ":7878", so the test expects a default ServerConfig to carry
    // port 7878.
    if (refusal) { EXPECT_EQ(*refusal, refusal_for(c.host + ":7878")) << c.host; }
  }
}

TEST(Banner, LinesAndTheirConditions) {
  // The base facts: web_auth left true with no password gives the "no password set" line, no
  // knowledge base gives "tovira: disabled", and WeCom left off drops its line entirely.
  BannerFacts f;
  f.bind_address = "127.0.0.1:7878";
  f.model = "gpt-4o";
  f.providers = {"openai", "local"};
  f.tool_count = 7;
  f.api_base = "https://api.openai.com/v1";
  f.autonomy = "YOLO";
  f.skill_count = 2;
  f.has_api_key = true;
  const std::string rule = "  +----------------------------------------+\n";
  EXPECT_EQ(service_banner(f), "\n" + rule + "  |    Pelmox v0.3.0 - Web UI Mode     |\n" + rule +
                                   "\n"
                                   "  Web UI:    http://127.0.0.1:7878\n"
                                   "  Model:     gpt-4o\n"
                                   "  Providers: openai, local\n"
                                   "  Tools:     7 (sub-agents: 0)\n"
                                   "  API:       https://api.openai.com/v1\n"
                                   "  Autonomy:  YOLO\n"
                                   "  Streaming: true\n"
                                   "  Web Auth:  ENABLED (no password set)\n"
                                   "  Skills:    2 configured\n"
                                   "  Reasoning: false\n"
                                   "  tovira:    disabled\n"
                                   "\n  Press Ctrl+C to stop.\n\n");

  // Each case changes one or two facts of the base and lists text that must appear and text that
  // must not; the closing line must stay last whatever is changed.
  struct Case {
    std::function<void(BannerFacts&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {[](BannerFacts& b) { b.web_auth = false; },
       {"  Web Auth:  DISABLED (open access, no login required)\n"}, {"ENABLED"}},
      {[](BannerFacts& b) { b.password_set = true; }, {"  Web Auth:  ENABLED (password = config.web_password)\n"}, {}},
      {[](BannerFacts& b) { b.has_api_key = false; }, {"  [!] No API key - chat will not work until configured\n"}, {}},
      {[](BannerFacts& b) { b.knowledge_base = "http://kb:9000"; }, {"  tovira:    enabled (http://kb:9000)\n"},
       {"disabled"}},
      {[](BannerFacts& b) {
         // Both flags are set, so the complete form with CorpID and AgentID is expected; enabled
         // alone, in the next case, gives the INCOMPLETE line instead.
         b.wecom_enabled = b.wecom_complete = true;
         b.wecom_corp_id = "ww1";
         b.wecom_agent_id = 1000002;
       },
       {"  WeCom:     enabled (callback: /wechat/callback)\n             CorpID: ww1, AgentID: 1000002\n"},
       {"INCOMPLETE"}},
      {[](BannerFacts& b) { b.wecom_enabled = true; }, {"  WeCom:     enabled (INCOMPLETE - missing corp_id/secret)\n"},
       {"CorpID"}},
      {[](BannerFacts& b) { b.wecom_complete = true; }, {}, {"WeCom"}},  // complete but not enabled
      {[](BannerFacts& b) { b.streaming = false, b.reasoning = true; }, {"  Streaming: false\n", "  Reasoning: true\n"},
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh copy per case, so no change carries over from one case to the next.
    BannerFacts b = f;
    cases[i].change(b);
    const std::string text = service_banner(b);
    for (const auto& p : cases[i].present) EXPECT_NE(text.find(p), std::string::npos) << i << "\n" << text;
    for (const auto& a : cases[i].absent) EXPECT_EQ(text.find(a), std::string::npos) << i << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n  Press Ctrl+C to stop.\n\n")) << i;
  }
}

TEST(Banner, FactsFromConfigurationAndAgent) {
  // Built-in configuration with only the fields under test changed; the model, API base and
  // capabilities are expected to come from the agent's client, not from [llm].
  Config c = builtin_config();
  c.agent.autonomy = "Autonomous";
  c.llm.api_key = "";
  c.llm.providers["p"] = ProviderConfig{.api_base = "http://x", .api_key = "k", .model = "m"};
  c.tovira.base_api = "   ";
  c.skills = {{"a", "", ""}};
  c.wechat_work = {.enable = true, .corp_id = "c", .agent_id = 5, .secret = "s", .token = "t", .encoding_aes_key = ""};
  c.server.port = 9001;

  auto model = std::make_shared<testing_support::ScriptedModel>();
  model->model_ = "qwen-max";
  model->base_ = "http://llm/v1";
  model->caps = {.streaming = false, .reasoning = true};
  auto registry = std::make_shared<ProviderRegistry>();
  // Registered zeta before alpha, so the expected list zeta, alpha shows registration order rather
  // than sorted order.
  registry->register_provider("zeta", std::nullopt, model);
  registry->register_provider("alpha", "Alpha", model);
  // The process id keeps concurrent test runs from sharing the conversation store's file; the
  // directory is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("pelmox-banner-" + std::to_string(::getpid()));
  auto tools = ToolRegistry::with_builtins(true, true, 5, std::nullopt);
  Agent agent(model, tools, AgentOptions{.store = ConversationStore::open_file((dir / "tasks.json").string()), .providers = registry});

  BannerFacts f = banner_facts(c, agent, 1);
  EXPECT_EQ(f.bind_address, "127.0.0.1:9001");
  EXPECT_EQ(f.model, "qwen-max");
  EXPECT_EQ(f.api_base, "http://llm/v1");
  EXPECT_EQ(f.providers, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(f.tool_count, tools->size());
  EXPECT_EQ(f.subagent_count, 1u);
  EXPECT_EQ(f.autonomy, "Autonomous");
  EXPECT_FALSE(f.streaming);
  EXPECT_TRUE(f.reasoning);
  EXPECT_TRUE(f.web_auth);
  EXPECT_FALSE(f.password_set);
  EXPECT_EQ(f.skill_count, 1u);
  EXPECT_FALSE(f.knowledge_base);  // blank address: no knowledge base
  EXPECT_TRUE(f.has_api_key);      // a provider's key counts
  EXPECT_TRUE(f.wecom_enabled);
  EXPECT_FALSE(f.wecom_complete);  // no encoding_aes_key
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmox
