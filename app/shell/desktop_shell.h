// The desktop shell as the rest of the application sees it: the window "main", the page channel's
// outgoing events, the tray item and its menu, notifications, folder dialogs, the login item,
// links handed to the person's browser, and the exit. One implementation drives GTK 3 and
// WebKitGTK (app/shell/gtk); a fake records what it was asked (app/shell/fake_desktop_shell).
// Thread-safety: every member is called on the shell's main thread only; other threads hand work
// to that thread with `post`, which alone may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// One entry of the tray item's menu: the id its handler is told and the text shown. An entry
// without an id is a separator line.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool separator() const { return id.empty(); }
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;
inline const TrayMenuItem kTraySeparator{};

// What the login item reports: whether this copy can open at login at all (it runs from its
// installed place), whether it is set to, and whether that could not be told.
struct LoginItemState {
  bool available = false;
  bool enabled = false;
  bool unknown = false;
  friend bool operator==(const LoginItemState&, const LoginItemState&) = default;
};

struct FolderDialog {
  bool several = false;
  std::optional<std::filesystem::path> start;
};

// A one-file sheet on the window "main": an open panel (one existing file) or a save panel with a
// proposed file name. A filter, when named, admits only files of its extension.
struct FileDialog {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  std::string proposed_name;
  std::string filter_name;       // empty: no filter
  std::string filter_extension;  // "json"
};

// The error code of a dialog that could not be shown: no window "main", or no answer will come.
inline constexpr char kDialogUnavailable[] = "dialog_unavailable";

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // The window "main". `window_visible` is false when the window is gone or hidden.
  virtual bool window_visible() = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;

  // Sends a page event (`listen` on the page side) with its JSON payload.
  virtual void emit(const std::string& event, const json::Value& payload) = 0;

  // The tray item "lanternwick": whether it exists, and its menu.
  virtual bool tray_present() = 0;
  virtual void set_tray_menu(const TrayMenu& menu) = 0;

  // Posts a notification. Both texts are plain text, shown as given (a server that reads bodies as
  // markup gets the body escaped).
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // Whether the window "main" has the keyboard focus (shown and active).
  virtual bool window_focused() = 0;

  // The folders the person picked, or none when the dialog was cancelled; `kDialogUnavailable`
  // when there is no window "main".
  virtual Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const FolderDialog& dialog) = 0;
  // The file the person chose, or none when the sheet was cancelled or the choice is no local
  // path; `kDialogUnavailable` when there is no window "main" to carry the sheet.
  virtual Result<std::optional<std::filesystem::path>> pick_file(const FileDialog& dialog) = 0;

  virtual LoginItemState login_item() = 0;
  // Adds or removes this copy from the programs opened at login; the message is the person's.
  virtual Status set_login_item(bool enabled) = 0;

  // Hands a link to the person's browser (or the program registered for its scheme); returns once
  // the opener has started. Fails with "The browser could not be opened." when it cannot start.
  virtual Status open_external(const std::string& url) = 0;

  // Ends the main loop; the process then exits with `status`.
  virtual void exit(int status) = 0;

  // Runs `work` on the main thread. Any thread may call it.
  virtual void post(std::function<void()> work) = 0;
};

inline constexpr char kBrowserCouldNotOpen[] = "The browser could not be opened.";

}  // namespace lanternwick
