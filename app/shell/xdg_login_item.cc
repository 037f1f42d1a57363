#include "app/shell/xdg_login_item.h"

#include <system_error>

#include "core/programs/installed_copy.h"
#include <fstream>

namespace lanternwick {

std::optional<std::filesystem::path> autostart_entry_path(const platform::EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return std::filesystem::path(*config) / "autostart" / kAutostartFileName;
  }
  auto home = platform::home_folder(env);
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / kAutostartFileName;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  // Inside double quotes the Exec key escapes " ` $ \ with a backslash; the key's own string
  // escaping then doubles every backslash, and a literal % is written %%.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane Lanternwick\n"
         "Comment=Keeps the accounts of your AI coding agents\n"
         "Exec=" + quoted + " --background\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItemState XdgLoginItem::state() const {
  LoginItemState state;
  state.available = installed_app_folder(executable_, env_).has_value();
  if (!state.available) return state;
  auto path = autostart_entry_path(env_);
  if (!path) return state;
  std::error_code ec;
  const std::filesystem::file_status entry = std::filesystem::status(*path, ec);
  // No entry, or no folder that could hold one, is a plain no; any other failure leaves it untold.
  if (entry.type() == std::filesystem::file_type::not_found) return state;
  state.unknown = static_cast<bool>(ec);
  state.enabled = !ec && std::filesystem::is_regular_file(entry);
  return state;
}

Status XdgLoginItem::set(bool enabled) const {
  auto folder = installed_app_folder(executable_, env_);
  auto path = autostart_entry_path(env_);
  if (!folder || !path) return Error{"This copy has no login item."};
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(*path, ec);
    if (ec) return Error{"The autostart entry could not be removed: " + ec.message()};
    return {};
  }
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return Error{"The autostart folder could not be made: " + ec.message()};
  // The autostart folder is the person's own and keeps its mode; the entry is written beside its
  // place and renamed over it, so a reader sees the old entry or the new one.
  const std::filesystem::path temporary = path->string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(*folder / kAppFolderName);
    if (!out.flush()) {
      std::filesystem::remove(temporary, ec);
      return Error{"The autostart entry could not be written."};
    }
  }
  std::filesystem::rename(temporary, *path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return Error{"The autostart entry could not be written."};
  }
  return {};
}

}  // namespace lanternwick
