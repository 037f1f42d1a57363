#include "core/files/folder_paths.h"

#include <string>

#include "base/path_components.h"
#include "core/files/external_files.h"
#include "platform/files.h"

namespace lanternwick {

bool path_within_folder(std::string_view path, std::string_view folder) {
  // A path that cannot be resolved comes back as written, which the first pair compares anyway.
  const std::string resolved_path = canonicalize_existing_prefix(path);
  const std::optional<std::string> resolved_folder = platform::real_path(std::string(folder));
  if (path_lies_under(path, folder) || path_lies_under(resolved_path, folder)) return true;
  return resolved_folder && (path_lies_under(path, *resolved_folder) || path_lies_under(resolved_path, *resolved_folder));
}

std::optional<std::filesystem::path> config_folder_from_env(const char* variable, const platform::EnvLookup& env,
                                                            const std::optional<std::filesystem::path>& data_dir) {
  std::optional<std::string> value = env(variable);
  if (!value || value->empty()) return std::nullopt;
  if (data_dir && path_within_folder(*value, data_dir->string())) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace lanternwick
