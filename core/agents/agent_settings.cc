#include "core/agents/agent_settings.h"

#include <set>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kMaxSettingsBytes = 4096;

Error unreadable() { return Error{kAgentSettingsUnreadable, "agent_settings_unreadable"}; }

// "default" and "permissions": a string, or null for none.
bool read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_text_list(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  for (const json::Value& item : value.items()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

std::optional<AgentSettings> settings_from_object(const json::Value& object) {
  AgentSettings settings;
  // Any key given twice is refused, an unknown one too; unknown keys are otherwise skipped.
  std::set<std::string_view> seen;
  for (const json::Member& member : object.members()) {
    if (!seen.insert(member.key).second) return std::nullopt;
    bool ok = true;
    if (member.key == "default") {
      ok = read_optional_text(member.value, settings.default_agent);
    } else if (member.key == "disabled") {
      ok = read_text_list(member.value, settings.disabled);
    } else if (member.key == "permissions") {
      ok = read_optional_text(member.value, settings.permissions);
    }
    if (!ok) return std::nullopt;
  }
  return settings;
}

// [default, disabled, permissions]; trailing elements may be left out.
std::optional<AgentSettings> settings_from_array(const json::Value& array) {
  const json::Value::Items& items = array.items();
  if (items.size() > 3) return std::nullopt;
  AgentSettings settings;
  if (items.size() > 0 && !read_optional_text(items[0], settings.default_agent)) return std::nullopt;
  if (items.size() > 1 && !read_text_list(items[1], settings.disabled)) return std::nullopt;
  if (items.size() > 2 && !read_optional_text(items[2], settings.permissions)) return std::nullopt;
  return settings;
}

}  // namespace

bool agents_ask_first(const AgentSettings& settings) { return settings.permissions == "ask"; }

Result<AgentSettings> read_agent_settings(std::string_view data_dir) {
  const std::string path = join_path(data_dir, kAgentSettingsFileName);
  platform::OsResult<platform::FileStatus> there = platform::link_status(path);
  if (!there.ok()) {
    if (there.error().not_found()) return AgentSettings{};
    return unreadable();
  }
  Result<std::string> bytes = read_private_file(path, kMaxSettingsBytes);
  if (!bytes.ok()) return unreadable();
  Result<json::Value> parsed = json::read_strict(*bytes);
  if (!parsed.ok()) return unreadable();
  std::optional<AgentSettings> settings;
  if (parsed->is_object()) settings = settings_from_object(*parsed);
  if (parsed->is_array()) settings = settings_from_array(*parsed);
  if (!settings) return unreadable();
  return *std::move(settings);
}

std::string agent_settings_json(const AgentSettings& settings) {
  json::Writer out;
  out.begin_object().key("default");
  if (settings.default_agent) {
    out.string(*settings.default_agent);
  } else {
    out.null();
  }
  out.key("disabled").begin_array();
  for (const std::string& id : settings.disabled) out.string(id);
  out.end_array();
  if (settings.permissions) out.key("permissions").string(*settings.permissions);
  out.end_object();
  return std::move(out).take();
}

Status write_agent_settings(std::string_view data_dir, const AgentSettings& settings) {
  return write_private_file(join_path(data_dir, kAgentSettingsFileName), agent_settings_json(settings));
}

}  // namespace lanternwick
