#include "core/remote/device_labels.h"

#include <algorithm>
#include <optional>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr size_t kNameChars = 40;

// The person's own file, read as it is: through a link, never a pipe or device, never re-moded.
std::optional<std::string> read_devices_file(const std::filesystem::path& path) {
  platform::OsResult<UniqueFd> fd = platform::open_file(path.string(), {.follow_links = true, .non_blocking = true});
  if (!fd.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular() || status->size > kDevicesLimit) return std::nullopt;
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), kDevicesLimit + 1);
  if (!bytes.ok() || bytes->size() > kDevicesLimit) return std::nullopt;
  return std::move(*bytes);
}

std::string normalise(std::string_view key) { return ascii_lower(trim_unicode_white_space(key)); }

std::string label_of(const DeviceNames& names, const Machine& machine) {
  auto named = [&](std::string_view key) -> const std::string* {
    auto it = names.find(ascii_lower(key));
    return it == names.end() ? nullptr : &it->second;
  };
  if (const std::string* n = named(machine.name)) return *n;
  for (const std::string& alias : machine.aliases) {
    if (const std::string* n = named(alias)) return *n;
  }
  if (!machine.identity) return "unknown";
  std::string_view rest = *machine.identity;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = rest.substr(colon + 1);
    if (!after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos) {
      host = rest.substr(0, colon);
      port = after;
    }
  }
  const std::string lower = ascii_lower(host);
  const std::string with_port = lower + ":" + std::string(port);
  if (!port.empty()) {
    if (const std::string* n = named(with_port)) return *n;
  }
  if (const std::string* n = named(lower)) return *n;
  if (port.empty() || port == "22") return loopback_host(lower) ? "this_computer" : lower;
  return with_port;
}

}  // namespace

DeviceNames read_device_names(const std::filesystem::path& data_dir) {
  DeviceNames names;
  const std::optional<std::string> text = read_devices_file(data_dir / kDevicesFile);
  if (!text) return names;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return names;
  const json::Value* schema = value->find("schema");
  const json::Value* given = value->find("names");
  if (!schema || !schema->is_string() || schema->as_string() != "devices/1" || !given || !given->is_object()) {
    return names;
  }
  std::vector<const json::Member*> members;
  for (const json::Member& m : given->members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    if (!m->value.is_string()) continue;
    const std::string_view name = trim_unicode_white_space(m->value.as_string());
    const auto chars = decode_utf8(name);
    if (name.empty() || !chars || chars->size() > kNameChars) continue;
    names.insert_or_assign(normalise(m->key), std::string(name));
  }
  return names;
}

DeviceLabels device_labels(const DeviceNames& names, const std::vector<Machine>& machines) {
  std::map<std::string, std::vector<const Machine*>> by_label;
  std::vector<std::pair<const Machine*, std::string>> labelled;
  for (const Machine& m : machines) {
    std::string label = label_of(names, m);
    by_label[label].push_back(&m);
    labelled.emplace_back(&m, std::move(label));
  }
  for (auto& entry : by_label) {
    std::stable_sort(entry.second.begin(), entry.second.end(), [](const Machine* a, const Machine* b) {
      return a->created_at != b->created_at ? a->created_at < b->created_at : a->pool < b->pool;
    });
  }
  DeviceLabels labels;
  for (const auto& [machine, label] : labelled) {
    const auto& group = by_label[label];
    const int64_t user = std::find(group.begin(), group.end(), machine) - group.begin() + 1;
    labels.insert_or_assign(machine->pool, std::make_pair(label, user));
  }
  return labels;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

}  // namespace lanternwick
