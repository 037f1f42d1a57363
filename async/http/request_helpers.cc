#include "async/http/request_helpers.h"

#include <openssl/crypto.h>

namespace lanternwick {

namespace {

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// True when `directory` equals `folder` or lies inside it, compared by whole path components.
bool holds(std::string_view folder, std::string_view directory) {
  folder = trim_trailing_slashes(folder);
  directory = trim_trailing_slashes(directory);
  if (folder.empty()) return false;
  if (folder == "/") return directory.starts_with('/');
  return directory == folder ||
         (directory.starts_with(folder) && directory.size() > folder.size() &&
          directory[folder.size()] == '/');
}

// The longest known folder holding `directory`; of equally long ones the later in the list.
const std::string* closest_folder(const FolderBindings& bindings, std::string_view directory) {
  const std::string* best = nullptr;
  for (const auto& folder : bindings.folders) {
    if (holds(folder, directory) && (best == nullptr || folder.size() >= best->size())) {
      best = &folder;
    }
  }
  return best;
}

template <class Table>
auto copy_entry(const RwLocked<Table>& table, const std::string& group)
    -> std::optional<typename Table::mapped_type> {
  return table.read([&](const Table& map) -> std::optional<typename Table::mapped_type> {
    auto found = map.find(group);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace

std::optional<std::string_view> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || !authorization->starts_with(kPrefix)) return std::nullopt;
  return authorization->substr(kPrefix.size());
}

std::optional<std::string_view> different_text(std::optional<std::string_view> text,
                                               std::string_view reference) {
  if (!text || text->empty() || *text == reference) return std::nullopt;
  return text;
}

bool secret_equals(std::optional<std::string_view> value, std::string_view expected) {
  if (!value || value->size() != expected.size()) return false;
  return CRYPTO_memcmp(value->data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> group_salt(const RwLocked<GroupSalts>& table, const std::string& group) {
  return copy_entry(table, group);
}

std::optional<std::vector<std::string>> group_capabilities(const RwLocked<GroupCapabilities>& table,
                                                           const std::string& group) {
  return copy_entry(table, group);
}

std::optional<std::vector<std::pair<std::string, std::string>>> group_capability_pairs(
    const RwLocked<GroupCapabilityPairs>& table, const std::string& group) {
  return copy_entry(table, group);
}

std::optional<std::string> request_folder(const RwLocked<FolderBindings>& bindings,
                                          std::optional<std::string_view> capability,
                                          std::optional<std::string_view> bearer,
                                          std::optional<std::string_view> working_directory) {
  return bindings.read([&](const FolderBindings& b) -> std::optional<std::string> {
    for (const auto& token : {capability, bearer}) {
      if (!token) continue;
      auto bound = b.token_folders.find(std::string(*token));
      if (bound != b.token_folders.end()) return bound->second;
    }
    if (!working_directory) return std::nullopt;
    if (const std::string* folder = closest_folder(b, *working_directory)) return *folder;
    return std::string(*working_directory);
  });
}

bool folder_group_mismatch(const RwLocked<FolderBindings>& bindings,
                           std::optional<std::string_view> working_directory,
                           std::string_view route_group) {
  if (!working_directory) return false;
  return bindings.read([&](const FolderBindings& b) {
    const std::string* folder = closest_folder(b, *working_directory);
    if (folder == nullptr) return false;
    auto groups = b.folder_groups.find(*folder);
    if (groups == b.folder_groups.end()) return false;
    return !groups->second.contains(std::string(route_group));
  });
}

bool is_desktop_ceo_directory(std::optional<std::string_view> working_directory) {
  if (!working_directory) return false;
  constexpr std::string_view kMark = "/@orvane/desktop/ceo";
  std::string_view directory = trim_trailing_slashes(*working_directory);
  return directory.ends_with(kMark) ||
         directory.find(std::string(kMark) + "/") != std::string_view::npos;
}

}  // namespace lanternwick
