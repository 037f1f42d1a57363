#include "core/programs/installed_copy.h"

#include <system_error>

namespace lanternwick {

namespace {

// The folder PREFIX/lib/orvane-lanternwick holding the canonical `path`, when PREFIX is one an
// installed copy may have.
std::optional<std::filesystem::path> copy_folder_holding(const std::filesystem::path& path,
                                                         const platform::EnvLookup& env) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (folder.filename() != kAppFolderName || folder.parent_path().filename() != "lib") return std::nullopt;
  const std::filesystem::path prefix = folder.parent_path().parent_path();
  for (const char* fixed : {"/usr", "/usr/local", "/opt"}) {
    if (prefix == fixed) return folder;
  }
  if (auto home = platform::home_folder(env)) {
    const std::filesystem::path own = std::filesystem::canonical(*home / ".local", ec);
    if (!ec && prefix == own) return folder;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> canonical_program(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return std::nullopt;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(*executable, ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> installed_app_folder(const std::optional<std::filesystem::path>& executable,
                                                          const platform::EnvLookup& env) {
  const auto path = canonical_program(executable);
  if (!path || path->filename() != kAppFolderName) return std::nullopt;
  return copy_folder_holding(*path, env);
}

std::optional<std::filesystem::path> installed_copy_folder(const std::optional<std::filesystem::path>& executable,
                                                           const platform::EnvLookup& env) {
  const auto path = canonical_program(executable);
  if (!path || (path->filename() != kAppFolderName && path->filename() != "lanternwick")) return std::nullopt;
  return copy_folder_holding(*path, env);
}

Result<json::Value> link_cli_command(const std::optional<std::filesystem::path>& executable,
                                     const platform::EnvLookup& env) {
  const auto folder = installed_app_folder(executable, env);
  std::error_code ec;
  if (!folder || !std::filesystem::is_regular_file(*folder / "lanternwick", ec)) return Error{kNoBundledTool};
  const std::filesystem::path tool = *folder / "lanternwick";
  const auto home = platform::home_folder(env);
  if (!home) return Error{kHomeUnavailable};
  const std::filesystem::path bin = *home / ".local" / "bin";
  const std::filesystem::path link = bin / "lanternwick";
  const auto answer = [&] {
    return json::Value::object({{"linked_cli", json::Value::string(link.string())}});
  };
  const auto status = std::filesystem::symlink_status(link, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (!std::filesystem::is_symlink(status)) return Error{kToolLinkNotALink};
    const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (!ec && target == tool) return answer();
    return Error{kToolLinkElsewhere};
  }
  std::filesystem::create_directories(bin, ec);
  if (ec) return Error{"~/.local/bin could not be made: " + ec.message() + "."};
  std::filesystem::create_symlink(tool, link, ec);
  if (ec) return Error{"~/.local/bin/lanternwick could not be made: " + ec.message() + "."};
  return answer();
}

}  // namespace lanternwick
