#include "core/shell/start_files.h"

#include <utility>

#include "base/base64.h"
#include "base/identifiers.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

constexpr uint64_t kStartFileLimit = 1'048'576;

bool exists_here(const std::string& path) { return platform::link_status(path).ok(); }

// zsh reads ".zshrc" from ZDOTDIR, which ".zshenv" or ".zprofile" may set where nobody can see.
bool zdotdir_unknown(const std::string& home) {
  if (exists_here(join_path(home, ".zshenv"))) return true;
  std::string zprofile = join_path(home, ".zprofile");
  platform::OsResult<platform::FileStatus> here = platform::link_status(zprofile);
  if (!here.ok()) return !here.error().not_found();
  platform::OsResult<platform::FileStatus> st = platform::file_status(zprofile);
  if (!st.ok() || !st->is_regular() || st->size > kStartFileLimit) return true;
  platform::OsResult<UniqueFd> fd = platform::open_file(zprofile, {.non_blocking = true});
  if (!fd.ok()) return true;
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), kStartFileLimit + 1);
  if (!bytes.ok() || bytes->size() > kStartFileLimit) return true;
  // Searched as bytes, comments included: a mention is enough to make the folder unknown.
  return bytes->find("ZDOTDIR") != std::string::npos;
}

std::string bash_target(const ShellHookContext& context) {
  if (!context.bash_login) return join_path(context.home, ".bashrc");
  for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
    std::string path = join_path(context.home, name);
    if (exists_here(path)) return path;
  }
  return join_path(context.home, ".bash_profile");
}

std::optional<PowerShellEdition> edition_of(const ShellHookContext& context, PowerShellKind kind) {
  if (!context.powershell) return std::nullopt;
  for (const PowerShellEdition& edition : context.powershell->editions) {
    if (edition.kind == kind) return edition;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> decode_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// REQUIRES: `text` is valid UTF-8.
std::string encode_utf16le(std::string_view text) {
  std::string out;
  auto put = [&out](char32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  for (char32_t c : decode_utf8(text).value_or(std::u32string{})) {
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

StartFileRead refused(HookOutcome outcome) {
  return StartFileRead{.kind = StartFileRead::Kind::refused, .refusal = outcome, .file = {}};
}

// Whether `path` still is as `before` said (absent when none), examined without following links.
bool unchanged_since(const std::string& path, const std::optional<StartFile>& before) {
  platform::OsResult<platform::FileStatus> now = platform::link_status(path);
  if (!now.ok()) return !before.has_value();
  if (!before) return false;
  return now->size == before->size && now->modified == before->modified;
}

}  // namespace

std::vector<HookTarget> find_hook_targets(const ShellHookContext& context) {
  std::vector<HookTarget> targets;
  const bool login_zsh = context.shell == "zsh";
  std::string zshrc = join_path(context.zdotdir.value_or(context.home), ".zshrc");
  if (exists_here(zshrc) || login_zsh) {
    bool unknown = !context.zdotdir && !exists_here(join_path(context.home, ".zshrc")) && zdotdir_unknown(context.home);
    targets.push_back({.path = zshrc, .shell = HookShell::zsh, .may_create = login_zsh, .zdotdir_unknown = unknown});
  }
  const bool login_bash = context.shell == "bash";
  std::string bash_file = bash_target(context);
  if (exists_here(bash_file) || login_bash) {
    targets.push_back({.path = bash_file, .shell = HookShell::bash, .may_create = login_bash});
  }
  std::string fish_folder = join_path(join_path(context.home, ".config"), "fish");
  if (platform::OsResult<platform::FileStatus> st = platform::file_status(fish_folder); st.ok() && st->is_directory()) {
    targets.push_back({.path = join_path(join_path(fish_folder, "conf.d"), kFishHookFileName),
                       .shell = HookShell::fish,
                       .own_file = true,
                       .may_create = true});
  }
  for (auto [kind, folder] : {std::pair{PowerShellKind::windows_powershell_5, "WindowsPowerShell"},
                              std::pair{PowerShellKind::powershell_7, "PowerShell"}}) {
    std::optional<PowerShellEdition> edition = edition_of(context, kind);
    if (!edition) continue;
    targets.push_back({.path = join_path(join_path(context.powershell->documents, folder),
                                         "Microsoft.PowerShell_profile.ps1"),
                       .shell = HookShell::pwsh,
                       .may_create = true,
                       .policy_blocked = edition->policy_blocked,
                       .constrained = edition->constrained});
  }
  return targets;
}

std::optional<std::string> hook_block(HookShell shell, std::string_view script_path) {
  if (!is_valid_utf8(script_path)) return std::nullopt;
  std::string q = quote_for_shell(shell, script_path);
  std::string source;
  switch (shell) {
    case HookShell::zsh:
    case HookShell::bash:
      source = "if [ -r " + q + " ]; then . " + q + "; fi";
      break;
    case HookShell::fish:
      source = "if test -r " + q + "; source " + q + "; end";
      break;
    case HookShell::pwsh:
      // A profile is read in the system's code page when it has no byte order mark, so a path
      // with other characters than ASCII travels as Base64 of its UTF-8 bytes.
      source = is_ascii(script_path)
                   ? "if (Test-Path -LiteralPath " + q + ") { . " + q + " }"
                   : "& { $f = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
                         base64_encode(script_path) + "')); if (Test-Path -LiteralPath $f) { . $f } }";
      break;
  }
  return std::string(kHookBeginMarker) + "\n" + source + "\n" + std::string(kHookEndMarker) + "\n";
}

StartFileRead read_start_file(const std::string& path, std::optional<uint32_t> uid, bool allow_utf16) {
  // The path is examined before it is opened: a file of another user that this one may not open
  // is that user's file, not an unreadable one.
  platform::OsResult<platform::FileStatus> here = platform::link_status(path);
  if (!here.ok()) return here.error().not_found() ? StartFileRead{} : refused(HookOutcome::unreadable);
  if (here->is_symlink()) return refused(HookOutcome::skipped_symlink);
  if (!here->is_regular() || here->size > kStartFileLimit) return refused(HookOutcome::unreadable);
  if (uid && here->owner != *uid) return refused(HookOutcome::skipped_owner);
  // What was examined may be replaced before the open: the opened file is checked again.
  platform::OsResult<UniqueFd> fd = platform::open_file(path, {.follow_links = false, .non_blocking = true});
  if (!fd.ok()) return refused(HookOutcome::unreadable);
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd->get());
  if (!st.ok() || !st->is_regular() || st->size > kStartFileLimit) return refused(HookOutcome::unreadable);
  if (uid && st->owner != *uid) return refused(HookOutcome::skipped_owner);
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), kStartFileLimit + 1);
  if (!bytes.ok() || bytes->size() > kStartFileLimit) return refused(HookOutcome::unreadable);

  StartFile file{.permissions = st->permissions(), .size = st->size, .modified = st->modified};
  if (allow_utf16 && bytes->starts_with("\xFF\xFE")) {
    std::optional<std::string> text = decode_utf16le(*bytes);
    if (!text) return refused(HookOutcome::unreadable);
    file.text = std::move(*text);
    file.utf16 = true;
  } else {
    if (!is_valid_utf8(*bytes)) return refused(HookOutcome::unreadable);
    file.text = std::move(*bytes);
  }
  if (file.text.find('\0') != std::string::npos) return refused(HookOutcome::unreadable);
  return StartFileRead{.kind = StartFileRead::Kind::file, .refusal = HookOutcome::unreadable, .file = std::move(file)};
}

BlockSearch find_hook_block(std::string_view text) {
  BlockSearch search;
  bool open = false;
  bool closed = false;
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t lf = text.find('\n', line_start);
    size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == kHookBeginMarker) {
      if (open || closed) return {.kind = BlockSearch::Kind::broken};
      open = true;
      search.start = line_start;
    } else if (line == kHookEndMarker) {
      if (!open) return {.kind = BlockSearch::Kind::broken};
      open = false;
      closed = true;
      search.end = line_end;
    }
    line_start = line_end;
  }
  if (open) return {.kind = BlockSearch::Kind::broken};
  if (!closed) return {};
  search.kind = BlockSearch::Kind::found;
  return search;
}

StartFileChange write_start_file(const std::string& path, std::string_view text, const std::optional<StartFile>& before) {
  std::optional<std::string> folder = path_parent(path);
  if (!folder || !create_folders(*folder, 0777)) return StartFileChange::failed;
  std::string name = path_last_component(path).value_or("start");
  if (!is_valid_utf8(name)) name = "start";
  Result<std::string> uuid = new_uuid_v4();
  if (!uuid.ok()) return StartFileChange::failed;
  std::string temporary = join_path(*folder, "." + name + ".lanternwick-" + *uuid);

  const uint32_t mode = before ? before->permissions : 0644;
  platform::OsResult<UniqueFd> fd = platform::open_file(
      temporary, {.access = platform::Access::write, .create = true, .exclusive = true, .follow_links = false, .mode = mode});
  if (!fd.ok()) return StartFileChange::failed;
  // The process's file mode mask must not narrow the person's own bits.
  bool ok = !before || platform::change_descriptor_mode(fd->get(), mode).ok();
  ok = ok && platform::write_all(fd->get(), before && before->utf16 ? encode_utf16le(text) : std::string(text)).ok();
  ok = ok && platform::full_sync(fd->get()).ok();
  ok = fd->reset() && ok;
  if (!ok) {
    (void)platform::remove_file(temporary);
    return StartFileChange::failed;
  }
  if (!unchanged_since(path, before)) {
    (void)platform::remove_file(temporary);
    return StartFileChange::changed;
  }
  if (!move_into_place(temporary, path)) {
    (void)platform::remove_file(temporary);
    return StartFileChange::failed;
  }
  return StartFileChange::done;
}

StartFileChange delete_start_file(const std::string& path, const StartFile& before) {
  if (!unchanged_since(path, before)) return StartFileChange::changed;
  return platform::remove_file(path).ok() ? StartFileChange::done : StartFileChange::failed;
}

}  // namespace lanternwick
