// The Hermes home of a Hermes session the application starts ("agent-home" in its agent home):
// a "config.yaml" that holds Hermes to one provider and model for its main and auxiliary tasks,
// with no fallback provider and no outside sign-in, and a ".env" that empties every provider key
// Hermes knows. The same names are removed from the session's environment by the launch script.
// Thread-safety: no state; any thread. The writers block on the file system.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

// Every provider-key variable Hermes reads, in the order of ".env" and of the unset line.
extern const std::array<const char*, 53> kHermesProviderKeys;

// The Hermes home for a launch through the proxy's route `base_url` on `model`; its path, the
// private-folder text, or "Managed home unavailable." when a file cannot be written.
Result<std::filesystem::path> write_hermes_proxy_home(const std::filesystem::path& agent_home,
                                                      std::string_view base_url, std::string_view model);

// The same for a launch on a named Anthropic key.
Result<std::filesystem::path> write_hermes_key_home(const std::filesystem::path& agent_home, std::string_view model);

// Appends the Hermes provider keys to `names`.
void add_hermes_unset_names(std::vector<std::string>& names);

// `script` with `names` put at the front of every "unset" line; unchanged for no names.
std::string insert_unset_names(std::string_view script, const std::vector<std::string>& names);

}  // namespace lanternwick
