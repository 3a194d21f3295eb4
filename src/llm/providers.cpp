/*
 * Keeps a registry of model clients keyed by provider id, builds it from the [llm] configuration,
 * and writes a chosen provider or model back to disk. build_providers creates one client for [llm]
 * and one per provider table, registering them in that order, so the first usable one becomes
 * active unless default_provider overrides it. The registry's four fields are updated under
 * separate locks, one after another, so a reader can see a registration only partly applied.
 * persist_selection edits the TOML file under the shared rewrite lock and otherwise falls back to
 * a JSON file in the working directory.
 */
#include "llm/providers.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/config_writeback.hpp"
#include "llm/llm_client.hpp"
#include "utils/atomic_file.hpp"
#include "utils/file_read.hpp"
#include "utils/text.hpp"

namespace pelmox {

void ProviderRegistry::register_provider(const std::string& id, const std::optional<std::string>& display_name,
                                         ModelClientPtr client) {
  {
    // The client is stored before the order entry, so any id a reader finds in order_ already has
    // a client.
    std::unique_lock lock(clients_mutex_);
    clients_[id] = std::move(client);
  }
  {
    std::unique_lock lock(names_mutex_);
    // An empty display name counts as none: register_provider("a", "", c) shows as "a".
    display_names_[id] = display_name && !display_name->empty() ? *display_name : id;
  }
  {
    std::unique_lock lock(order_mutex_);
    // A repeated id keeps its first position, and only its client and name are replaced.
    if (std::find(order_.begin(), order_.end(), id) == order_.end()) order_.push_back(id);
  }
  std::unique_lock lock(active_mutex_);
  // Only the first registration becomes active by itself; later ones need set_active.
  if (active_.empty()) active_ = id;
}

void ProviderRegistry::set_active(const std::string& id) {
  std::unique_lock lock(active_mutex_);
  active_ = id;
}

ModelClientPtr ProviderRegistry::get(const std::string& id) const {
  std::shared_lock lock(clients_mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

// active() and get() lock separately, and an active id without a client, such as an unknown
// default_provider, yields nullptr.
ModelClientPtr ProviderRegistry::current() const { return get(active()); }

std::string ProviderRegistry::display_name(const std::string& id) const {
  std::shared_lock lock(names_mutex_);
  auto it = display_names_.find(id);
  return it == display_names_.end() ? id : it->second;
}

std::vector<ProviderInfo> ProviderRegistry::providers() const {
  std::vector<std::string> order;
  {
    std::shared_lock lock(order_mutex_);
    // Copied so the order lock is released before get() and display_name() take their own locks;
    // ids without a client are skipped.
    order = order_;
  }
  std::vector<ProviderInfo> out;
  for (const auto& id : order) {
    if (get(id)) out.push_back({id, display_name(id)});
  }
  return out;
}

std::string ProviderRegistry::active() const {
  std::shared_lock lock(active_mutex_);
  return active_;
}

namespace {

LlmClientPtr make_client(const HttpClientPtr& http, const std::string& api_base, const std::string& api_key,
                         const std::string& model, std::uint32_t max_tokens, double temperature) {
  if (http) return LlmClient::create(http, api_base, api_key, model, max_tokens, temperature);
  return LlmClient::create(api_base, api_key, model, max_tokens, temperature);
}

}  // namespace

BuiltProviders build_providers(const LlmConfig& config, HttpClientPtr http) {
  auto registry = std::make_shared<ProviderRegistry>();
  // Created even when [llm] lacks api_base or model, so a start client always exists.
  LlmClientPtr fallback =
      make_client(http, config.api_base, config.api_key, config.model, config.max_tokens, config.temperature);
  // A num_ctx of zero means not set and leaves the client's default.
  if (config.num_ctx && *config.num_ctx != 0) fallback->set_num_ctx(*config.num_ctx);
  // Registered under its model name ahead of every table, so it becomes active whenever it is
  // usable.
  if (!config.api_base.empty() && !config.model.empty()) {
    registry->register_provider(config.model, config.model, fallback);
  }

  for (const auto& [id, p] : config.providers) {
    LlmClientPtr client = make_client(http, p.api_base, p.api_key, p.model, p.max_tokens, p.temperature);
    if (p.num_ctx && *p.num_ctx != 0) client->set_num_ctx(*p.num_ctx);
    if (p.native_ollama) client->set_native_ollama(true);
    if (p.enable_thinking) client->set_enable_thinking(true);
    if (p.max_thinking_length) client->set_max_thinking_length(p.max_thinking_length);
    registry->register_provider(id, p.name, client);
  }
  // Applied after all registrations so it overrides the first-registered default; it may name an
  // id with no client.
  if (config.default_provider) registry->set_active(*config.default_provider);

  ModelClientPtr start = registry->current();
  // An unknown default_provider or an empty registry leaves current() null, and the [llm] client
  // is used instead.
  if (!start) start = fallback;
  return {std::move(registry), std::move(start)};
}

namespace {

// Choices are a few bytes in a file of a few kilobytes; anything larger is not ours to rewrite.
constexpr std::size_t kMaxFileSize = 16u << 20;

std::optional<std::string> read_text(const std::string& path) {
  auto text = read_file_bounded(path, kMaxFileSize);
  // nullopt whenever read_file_bounded reports an error, for example on a missing file.
  if (!text) return std::nullopt;
  return std::move(text.value());
}

}  // namespace

void persist_selection(const std::string& config_path, const std::optional<std::string>& provider,
                       const std::optional<std::string>& model) {
  if (!provider && !model) return;
  // Held for the whole call, fallback included, so concurrent rewrites of the file each start from
  // the other's finished text.
  std::lock_guard rewriting(config_rewrite_lock());
  if (auto text = read_text(config_path)) {
    std::string t = *text;
    if (provider) {
      // set_toml_key yields nothing when it cannot make the edit, for example when there is no
      // [llm] table, and the text is then kept.
      if (auto edited = set_toml_key(t, "llm", "default_provider", *provider)) t = std::move(*edited);
    }
    if (model) {
      if (auto edited = set_toml_key(t, "llm", "model", *model)) t = std::move(*edited);
    }
    // Returns only when the text changed and was written; an unchanged text, such as a choice the
    // file already holds, still falls through to the prefs file.
    if (t != *text && write_file_atomic(config_path, t).ok()) return;
  }

  // Relative, so it lands in the current working directory.
  const std::string prefs_path = "model_prefs.json";
  nlohmann::json prefs = nlohmann::json::object();
  if (auto text = read_text(prefs_path)) {
    // Parsed without exceptions; invalid JSON or a non-object is replaced by an empty object, so
    // its contents are lost.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) prefs = std::move(parsed);
  }
  if (provider) prefs["provider"] = *provider;
  // Only the given keys are set, and other keys of an existing object survive; the file is then
  // written with two-space indentation and invalid UTF-8 replaced, and a failed write is ignored.
  if (model) prefs["model"] = *model;
  (void)write_file_atomic(prefs_path, prefs.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace pelmox
