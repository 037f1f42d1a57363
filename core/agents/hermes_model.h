// Hermes's own model configuration, read and changed only through the `hermes` program's command
// line: the report of which provider and model Hermes uses (`hermes_model`) and the change of
// them (`hermes_set_model`). Every Hermes run has a time limit and a cap on what it may print; a
// missing or silent Hermes is told to the person, never waited on without end. Nothing is kept
// between calls: the program is searched for and its configuration read afresh each time.
// Thread-safety: no shared state; any thread may call. Each call blocks for up to its runs' limits
// (three runs at most), so asynchronous callers run it through the blocking bridge.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

// Where the person gets Hermes, written without a scheme; a setting of this build.
inline constexpr char kHermesAddress[] = "hermes-agent.nousresearch.com";

inline constexpr char kHermesDidNotAnswer[] = "Hermes did not answer. Run hermes config check, then try again.";

// Where the program is searched for and how long one run may take.
struct HermesSettings {
  platform::EnvLookup env = platform::process_env;
  std::chrono::milliseconds run_limit = std::chrono::seconds(15);
};

// Runs `hermes` with exactly these four arguments and gives what it printed. Fails with
// `kHermesDidNotAnswer` when it cannot start, is killed at `limit`, exits with any status but 0,
// prints more than 65536 bytes or prints text that is not UTF-8.
Result<std::string> run_hermes(const std::filesystem::path& hermes, const std::array<std::string, 4>& args,
                               std::chrono::milliseconds limit);

// The model configuration in Hermes's answer to "config get model --json": {api_mode, base_url,
// configured, model, provider}. Members that fail their id rule, and everything of an answer that
// is not a JSON object, are null.
json::Value read_hermes_model_config(std::string_view output);

// The Hermes model answer: the configuration with `installed`, `error` and the provider list.
// Never fails: a Hermes that is missing or does not answer is said inside the answer.
json::Value hermes_model_report(const HermesSettings& settings = {});

// Trims both fields (an empty one counts as absent), checks both before anything runs, sets the
// provider, then the model, through Hermes, and answers as `hermes_model_report` reads it after.
Result<json::Value> set_hermes_model(const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                     const HermesSettings& settings = {});

}  // namespace lanternwick
