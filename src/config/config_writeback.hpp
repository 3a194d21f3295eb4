#pragma once
// Choices the web service writes back into config.toml: a line edit that keeps the user's comments and layout,
// and the knowledge-base address. (Provider and model choices, which fall back to model_prefs.json, live with the
// provider registry.)
//
// Thread-safety: pure functions but for persist_tovira, which reads and rewrites the file (blocking: call it
// off the run time's threads).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelmox {

// A TOML basic string ("..."): quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view value);

// `text` with `key = "value"` set among the keys of `[section]`, comments and layout kept: an existing line for the
// key is replaced, otherwise the line goes directly after the header. None when `text` is not valid TOML, has no
// `[section]` header line, or the edit would not leave valid TOML holding that value (a missing section is never
// created).
std::optional<std::string> set_toml_key(std::string_view text, std::string_view section, std::string_view key,
                                        std::string_view value);

// Writes base_api into [tovira] of the configuration text: the key is set in an existing section, or a
// "[tovira]" section is appended. None when nothing should be written: the text is not valid TOML, or the
// section could not be added without breaking it.
std::optional<std::string> tovira_config_text(std::string_view text, std::string_view base_api);

// Held by every write-back from reading the configuration file to replacing it, so that two settings saved at
// once (a knowledge-base address and a provider choice from two tabs) both land instead of the later write
// dropping the earlier edit.
std::mutex& config_rewrite_lock();

// Rewrites [tovira].base_api in the file at `config_path` (atomically); a file that cannot be read, edited or
// written is left as it is, with a warning logged.
void persist_tovira(const std::string& config_path, const std::string& base_api);

}  // namespace pelmox
