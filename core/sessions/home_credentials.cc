#include "core/sessions/home_credentials.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_folder.h"

namespace lanternwick {
namespace {

constexpr uint64_t kSettingsLimit = 4194304;
constexpr std::array<std::string_view, 2> kSecretKeys = {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY"};

bool holds_secret(const json::Value& settings) {
  const json::Value* env = settings.is_object() ? settings.find("env") : nullptr;
  if (env == nullptr || !env->is_object()) return false;
  return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view key) {
    const json::Value* value = env->find(key);
    return value != nullptr && value->is_string() && !value->as_string().empty();
  });
}

// Every object's members in ascending byte order of their keys.
void sort_keys(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) sort_keys(item);
    return;
  }
  if (!value.is_object()) return;
  for (json::Member& member : value.members()) sort_keys(member.value);
  std::stable_sort(value.members().begin(), value.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

}  // namespace

HomePurge purge_home_credentials(const std::filesystem::path& data_folder, const Clock& clock) {
  HomePurge purge;
  for (const char* parent : {"homes", "runtimes"}) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(data_folder / parent, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code kind_error;
      if (!it->is_directory(kind_error)) continue;
      const std::filesystem::path home = it->path();
      auto text = read_private_file((home / "settings.json").string(), kSettingsLimit);
      if (!text.ok()) continue;
      auto settings = json::read_strict(*text);
      if (!settings.ok() || !holds_secret(*settings)) continue;
      if (!check_launch_folder_free(home, clock).ok()) {
        ++purge.held;
        continue;
      }
      json::Value* env = json::find_member(*settings, "env");
      std::erase_if(env->members(), [](const json::Member& m) {
        return std::find(kSecretKeys.begin(), kSecretKeys.end(), m.key) != kSecretKeys.end();
      });
      if (env->members().empty()) {
        std::erase_if(settings->members(), [](const json::Member& m) { return m.key == "env"; });
      }
      sort_keys(*settings);
      if (write_private_file((home / "settings.json").string(), json::write_value(*settings)).ok()) ++purge.purged;
    }
  }
  return purge;
}

}  // namespace lanternwick
