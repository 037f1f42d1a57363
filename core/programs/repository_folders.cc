#include "core/programs/repository_folders.h"

#include <sstream>
#include <string_view>
#include <system_error>

#include "base/git_remote.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPointerFileLimit = 4096;  // ".git" and "commondir" files
constexpr uint64_t kConfigLimit = 65536;

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The url of the `[remote "origin"]` section, the first one found.
std::optional<std::string> origin_url_in(std::string_view config) {
  bool in_origin = false;
  while (!config.empty()) {
    size_t end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    if (!in_origin || line.size() < 3 || !line.starts_with("url")) continue;
    // The line's end is trimmed already, so this skips the white space after the key.
    std::string_view rest = trim_unicode_white_space(line.substr(3));
    if (rest.empty() || rest.front() != '=') continue;
    return std::string(trim_unicode_white_space(rest.substr(1)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_small_text_file(const std::string& path, uint64_t limit) {
  // Opened without blocking and judged by its descriptor: a named pipe put in the file's place
  // never stalls the read, and a file that grows after the look is still read only to the limit.
  platform::OpenOptions options;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> file = platform::open_file(path, options);
  if (!file.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(file->get());
  if (!st.ok() || !st->is_regular() || st->size > limit) return std::nullopt;
  platform::OsResult<std::string> text = platform::read_up_to(file->get(), limit + 1);
  if (!text.ok() || text->size() > limit || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<GitLocation> resolve_git_dir(const fs::path& folder) {
  const std::string work = folder.string();
  const std::string dot_git = join_path(work, ".git");
  platform::OsResult<platform::FileStatus> st = platform::link_status(dot_git);
  if (!st.ok()) return std::nullopt;

  GitLocation location;
  std::string git_dir;
  if (st->is_directory()) {
    git_dir = dot_git;
    location.dot_git_is_folder = true;
  } else if (st->is_regular()) {
    std::optional<std::string> pointer = read_small_text_file(dot_git, kPointerFileLimit);
    if (!pointer) return std::nullopt;
    std::string_view line = first_line(*pointer);
    if (!line.starts_with("gitdir:")) return std::nullopt;
    std::string_view value = trim_unicode_white_space(line.substr(7));
    git_dir = join_path(work, value);  // an absolute value stands alone; empty gives "F/"
  } else {
    return std::nullopt;
  }

  std::string common = git_dir;
  if (std::optional<std::string> commondir = read_small_text_file(join_path(git_dir, "commondir"), kPointerFileLimit)) {
    common = join_path(git_dir, trim_unicode_white_space(*commondir));
  }
  std::error_code error;
  fs::path canonical_common = fs::canonical(common, error);
  if (error) return std::nullopt;

  location.common_dir = canonical_common;
  location.git_dir = git_dir;
  location.work_folder = folder;
  if (std::optional<std::string> config = read_small_text_file(join_path(canonical_common.string(), "config"), kConfigLimit)) {
    location.origin_url = origin_url_in(*config);
  }
  if (location.origin_url) location.remote = parse_git_remote(*location.origin_url);
  return location;
}

namespace {

// The first folder from `folder` up that is the top of a working tree.
std::optional<GitLocation> holding_repository(const fs::path& folder) {
  for (fs::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    std::string text = at.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::optional<GitLocation> git = resolve_git_dir(text)) return git;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> repository_origin_of(const fs::path& folder) {
  const std::optional<GitLocation> git = holding_repository(folder);
  return git && git->origin_url ? repository_origin_key(*git->origin_url) : std::nullopt;
}

std::optional<std::string> repository_remote_of(const fs::path& folder) {
  const std::optional<GitLocation> git = holding_repository(folder);
  return git ? git->remote : std::nullopt;
}

void dedup_paths(std::vector<fs::path>& paths) {
  if (paths.size() < 2) return;
  std::vector<fs::path> kept;
  kept.reserve(paths.size());
  for (fs::path& path : paths) {
    if (!kept.empty() && paths_equal(kept.back().string(), path.string())) continue;
    kept.push_back(std::move(path));
  }
  paths = std::move(kept);
}

}  // namespace lanternwick
