/*
 * Builds, for each test, a working agent and WebSocket handler context inside a fresh temporary
 * directory, then tears it down again. SetUp points HOME at a home folder in that directory,
 * starts the fake provider, writes a config whose endpoints are that provider and parses it, then
 * builds the provider registry, the agent and the context from it. Tests use ctx_, agent_ and bus_
 * once SetUp has run. TearDown flushes the agent's store, stops the provider, restores HOME and
 * removes the directory.
 */
#pragma once
// For the WebSocket tests: a real agent (built-in tools, a task file in a temporary directory, a provider
// registry from a config.toml pointing at the fake provider), its handler context, and the HOME the default
// workspaces go to. Test-only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "llm/providers.hpp"
#include "server/ws_protocol.hpp"
#include "tools/registry.hpp"

namespace pelmox::test {

namespace fs = std::filesystem;

class WsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmox-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // The provider has to be running before the config is written, because config_text embeds its
    // base URL; a start result of zero fails the test here.
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    config_path_ = (dir_ / "config.toml").string();
    write(config_path_, config_text());
    // The file is parsed as it sits on disk, not from the string, so what the tests load is
    // exactly what is stored at config_path_.
    auto config = parse_config(read(config_path_));
    ASSERT_TRUE(config.ok()) << config.error().message;
    skills_ = config->skills;
    auto built = build_providers(config->llm);
    auto tools = ToolRegistry::with_builtins(true, true, 60, std::nullopt);
    AgentOptions options{.max_iterations = 10, .store = ConversationStore::open_file((dir_ / "tasks.json").string()),
                         .providers = built.registry};
    agent_ = std::make_shared<Agent>(built.client, std::move(tools), std::move(options));
    agent_->set_autonomy(Autonomy::autonomous);
    bus_ = EventBus::create();
    auto ctx = std::make_shared<WsContext>();
    ctx->config_path = config_path_;
    ctx->host = std::make_shared<AgentHost>(agent_);
    ctx->bus = bus_;
    ctx->session_log = SessionLog::open(dir_ / "sessions");
    ctx->skills = skills_;
    ctx->kb = std::make_shared<KbSlot>();
    ctx_ = ctx;
  }

  // When an ASSERT in SetUp fails, SetUp returns early but TearDown still runs, so agent_ may be
  // null here.
  void TearDown() override {
    if (agent_) agent_->store().flush();  // the task file is written in the background
    provider_.stop();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string config_text() const {
    // Both providers share the fake's URL but name different models, and one skill is defined, so
    // tests can switch provider and run a skill.
    return "# chosen in the web client\n[llm]\napi_base = \"" + provider_.base_url() +
           "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n\n[llm.providers.alt]\nname = \"Alt Provider\"\n"
           "api_base = \"" + provider_.base_url() + "\"\nmodel = \"alt-model\"\n\n"
           "[[skills]]\nname = \"summarize\"\ndescription = \"d\"\nprompt = \"Summarise {input} briefly\"\n";
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::optional<std::string> old_home_;
  fake::FakeProvider provider_;
  std::string config_path_;
  std::vector<SkillDef> skills_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<WsContext> ctx_;
};

}  // namespace pelmox::test
