/*
 * Tests the provider registry, build_providers and persist_selection. Every client points at a
 * local address and is only constructed, never asked for a reply, so no server is needed. The
 * registry and build tests check the registration order, the active id and the start-client
 * fallbacks. The persistence tests each run in a fresh temporary directory made the working
 * directory, because the prefs fallback file is written relative to it.
 */
#include "llm/providers.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_writeback.hpp"
#include "llm/llm_client.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;

// All clients share this base URL and differ only in model name, which the tests read back to tell
// them apart.
ModelClientPtr client_for(const std::string& model) {
  return LlmClient::create("http://127.0.0.1:9/v1", "", model, 4096, 0.7);
}

TEST(ProviderRegistry, FirstRegisteredStaysActiveAndOrderIsKept) {
  ProviderRegistry reg;
  // A fresh registry has no active id and therefore no current client.
  EXPECT_EQ(reg.active(), "");
  EXPECT_EQ(reg.current(), nullptr);
  auto a = client_for("m-a");
  reg.register_provider("a", std::nullopt, a);
  reg.register_provider("b", std::string("Bee"), client_for("m-b"));
  auto a2 = client_for("m-a2");
  // Replacing "a" swaps in a2 and the name "Ay" but leaves "a" first in the order.
  reg.register_provider("a", std::string("Ay"), a2);  // replaces, keeps its place
  // Still "a": registering "b" did not change the active id.
  EXPECT_EQ(reg.active(), "a");
  EXPECT_EQ(reg.current(), a2);
  EXPECT_EQ(reg.providers(), (std::vector<ProviderInfo>{{"a", "Ay"}, {"b", "Bee"}}));
  // An unknown id is its own display name.
  EXPECT_EQ(reg.display_name("zzz"), "zzz");

  // set_active accepts an unregistered id; current() then returns nullptr while registered clients
  // stay reachable through get().
  reg.set_active("nobody");
  EXPECT_EQ(reg.active(), "nobody");
  EXPECT_EQ(reg.current(), nullptr);
  EXPECT_EQ(reg.get("b")->model(), "m-b");
}

// Tables are inserted zeta then alpha, yet the build test expects alpha first, following the
// iteration order of config.providers.
LlmConfig base_config() {
  LlmConfig c;
  c.api_base = "http://127.0.0.1:9/v1";
  c.model = "main-model";
  c.num_ctx = 8192;
  ProviderConfig z;
  z.api_base = "http://127.0.0.1:9";
  z.model = "zm";
  z.native_ollama = true;
  z.enable_thinking = true;
  z.max_thinking_length = 300;
  // Must leave zeta at LlmClient::kDefaultNumCtx instead of setting 0.
  z.num_ctx = 0;  // zero means "not set"
  c.providers["zeta"] = z;
  ProviderConfig a;
  a.api_base = "http://127.0.0.1:9/v1";
  a.model = "am";
  a.name = "Alpha";
  c.providers["alpha"] = a;
  return c;
}

TEST(ProviderBuild, DefaultModelFirstThenTablesWithTheirSettings) {
  auto built = build_providers(base_config());
  // The [llm] client comes first under its model name, which also serves as its display name; zeta
  // has no name and shows its id.
  EXPECT_EQ(built.registry->providers(),
            (std::vector<ProviderInfo>{{"main-model", "main-model"}, {"alpha", "Alpha"}, {"zeta", "zeta"}}));
  EXPECT_EQ(built.registry->active(), "main-model");
  ASSERT_TRUE(built.client);
  EXPECT_EQ(built.client->model(), "main-model");
  EXPECT_EQ(std::dynamic_pointer_cast<LlmClient>(built.client)->num_ctx(), 8192u);

  auto z = std::dynamic_pointer_cast<LlmClient>(built.registry->get("zeta"));
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->native_ollama());
  EXPECT_TRUE(z->enable_thinking());
  EXPECT_EQ(z->max_thinking_length(), 300u);
  EXPECT_EQ(z->num_ctx(), LlmClient::kDefaultNumCtx);
  auto a = std::dynamic_pointer_cast<LlmClient>(built.registry->get("alpha"));
  EXPECT_FALSE(a->native_ollama());
  // Settings that are not given stay unset: alpha has no thinking limit.
  EXPECT_EQ(a->max_thinking_length(), std::nullopt);
}

TEST(ProviderBuild, DefaultProviderChoosesStartClientAndUnknownFallsBack) {
  auto c = base_config();
  c.default_provider = "zeta";
  auto built = build_providers(c);
  EXPECT_EQ(built.client->model(), "zm");

  // An unknown default_provider stays the active id, yet the start client falls back to the [llm]
  // client.
  c.default_provider = "missing";
  built = build_providers(c);
  EXPECT_EQ(built.registry->active(), "missing");
  ASSERT_TRUE(built.client);
  EXPECT_EQ(built.client->model(), "main-model");

  // Without a usable [llm] the first table is active; with none at all the [llm] client is still used.
  c.default_provider.reset();
  // An empty model keeps [llm] out of the registry, so the first table, alpha, becomes active.
  c.model.clear();
  built = build_providers(c);
  EXPECT_EQ(built.registry->active(), "alpha");
  c.providers.clear();
  // With no tables either, the registry is empty but the client built from [llm] is still
  // returned, recognised here by its api_base.
  built = build_providers(c);
  EXPECT_TRUE(built.registry->providers().empty());
  ASSERT_TRUE(built.client);
  EXPECT_EQ(built.client->api_base(), "http://127.0.0.1:9/v1");
}

TEST(ProviderBuild, SharedPoolIsUsedByEveryClient) {
  // Borrows the pool of a throwaway client to have a known pointer to compare against.
  auto http = std::dynamic_pointer_cast<LlmClient>(client_for("x"))->http();
  auto built = build_providers(base_config(), http);
  for (const auto& p : built.registry->providers()) {
    EXPECT_EQ(std::dynamic_pointer_cast<LlmClient>(built.registry->get(p.id))->http(), http) << p.id;
  }
}

class PersistSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmox-providers-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a unique directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    // model_prefs.json is written relative to the working directory, so each test runs inside its
    // own directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored first so the process is not left inside a removed directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, old_cwd_;
};

TEST_F(PersistSelection, WritesConfigAndKeepsRest) {
  const auto cfg = dir_ / "config.toml";
  write(cfg, "# mine\n[llm]\nmodel = \"old\"\n[llm.providers.a]\nmodel = \"am\"\n");
  persist_selection(cfg.string(), std::string("a"), std::string("new"));
  // Only the two [llm] keys change; the comment and the provider table stay byte for byte.
  EXPECT_EQ(read(cfg), "# mine\n[llm]\ndefault_provider = \"a\"\nmodel = \"new\"\n[llm.providers.a]\nmodel = \"am\"\n");
  EXPECT_FALSE(fs::exists(dir_ / "model_prefs.json"));

  persist_selection(cfg.string(), std::nullopt, std::nullopt);  // nothing given: nothing written
  EXPECT_FALSE(fs::exists(dir_ / "model_prefs.json"));
}

TEST_F(PersistSelection, FallsBackToPrefsFile) {
  // A missing config file sends the choice to the prefs file, which then holds only the given key.
  persist_selection((dir_ / "missing.toml").string(), std::string("p1"), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(read("model_prefs.json")), nlohmann::json({{"provider", "p1"}}));

  const auto cfg = dir_ / "config.toml";
  const std::string no_llm = "[agent]\nmax_iterations = 3\n";
  write(cfg, no_llm);
  write("model_prefs.json", R"({"keep": 1, "provider": "old"})");
  persist_selection(cfg.string(), std::nullopt, std::string("m2"));
  // A file without an [llm] table is left unchanged, and the model goes to the prefs file, where
  // "keep" and the earlier provider survive.
  EXPECT_EQ(read(cfg), no_llm);
  const std::string prefs = read("model_prefs.json");
  EXPECT_EQ(nlohmann::json::parse(prefs), nlohmann::json({{"keep", 1}, {"provider", "old"}, {"model", "m2"}}));
  // Checks the two-space indentation of the written JSON.
  EXPECT_NE(prefs.find("\n  \"keep\": 1"), std::string::npos) << prefs;

  // A choice the file already holds leaves it alone and is still recorded.
  write(cfg, "[llm]\nmodel = \"same\"\n");
  // Unparseable prefs content is discarded, leaving only the new key.
  write("model_prefs.json", "not json");
  persist_selection(cfg.string(), std::nullopt, std::string("same"));
  EXPECT_EQ(nlohmann::json::parse(read("model_prefs.json")), nlohmann::json({{"model", "same"}}));
}

// A provider choice and a knowledge-base address saved at the same moment (two tabs) both reach the file.
TEST_F(PersistSelection, ConcurrentWriteBacksKeepEachOthersEdits) {
  const auto cfg = dir_ / "config.toml";
  write(cfg, "[llm]\nmodel = \"m\"\n\n[tovira]\nbase_api = \"http://kb/0\"\n");
  // Each thread rewrites the same file 60 times, and the final text must carry both last values.
  std::thread provider_tab([&] {
    for (int i = 1; i <= 60; ++i) persist_selection(cfg.string(), "p" + std::to_string(i), std::nullopt);
  });
  std::thread kb_tab([&] {
    for (int i = 1; i <= 60; ++i) persist_tovira(cfg.string(), "http://kb/" + std::to_string(i));
  });
  provider_tab.join();
  kb_tab.join();
  EXPECT_EQ(read(cfg), "[llm]\ndefault_provider = \"p60\"\nmodel = \"m\"\n\n[tovira]\nbase_api = \"http://kb/60\"\n");
  // No rewrite fell back to the prefs file, so every config edit was written.
  EXPECT_FALSE(fs::exists(dir_ / "model_prefs.json"));
}

}  // namespace
}  // namespace pelmox
