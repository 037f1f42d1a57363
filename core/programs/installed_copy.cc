#include "core/programs/installed_copy.h"

#include <system_error>

#include "base/utf8.h"
#include "core/programs/program_lookup.h"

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

std::optional<std::filesystem::path> user_bin_folder(const platform::EnvLookup& env) {
  const std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "bin";
}

Result<json::Value> link_cli_command(const std::optional<std::filesystem::path>& executable,
                                     const platform::EnvLookup& env) {
  namespace fs = std::filesystem;
  const std::optional<fs::path> bundled = locate_app_cli(executable, env);
  if (!bundled) return Error{kNoBundledTool};
  const std::optional<fs::path> user_bin = user_bin_folder(env);
  if (!user_bin) return Error{kHomeUnavailable};
  std::error_code ec;
  const fs::path tool = fs::canonical(*bundled, ec);
  if (ec || tool.filename() != "lanternwick") return Error{kBundledToolUnavailable};
  const fs::path& bin = *user_bin;
  const fs::path link = bin / "lanternwick";
  fs::create_directories(bin, ec);
  if (ec) return Error{kUserBinNotMade};
  const auto answer = [&] { return json::Value::object({{"linked_cli", json::Value::string(utf8_lossy(link.native()))}}); };
  const fs::file_status status = fs::symlink_status(link, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec) return Error{kUserBinNotInspected};
    if (!fs::is_symlink(status)) return Error{kToolLinkNotALink};
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return Error{kToolLinkUnreadable};
    const fs::path leads_to = fs::canonical(target.is_absolute() ? target : bin / target, ec);
    if (!ec && leads_to == tool) return answer();
    // A link an earlier copy left names its own "lanternwick"; any other is the person's.
    if (target.filename() != "lanternwick") return Error{kToolLinkElsewhere};
    if (!fs::remove(link, ec) || ec) return Error{kToolLinkNotReplaced};
  }
  fs::create_symlink(tool, link, ec);
  if (ec) return Error{kToolLinkNotMade};
  return answer();
}

}  // namespace lanternwick
