// A desktop shell without a display: it keeps what it was asked in plain members that a test (or a
// page host without a window) reads and sets. `post` runs the work at once on the calling thread.
// Thread-safety: like the real shell, one thread at a time; `post` is not queued.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/desktop_shell.h"

namespace lanternwick {

class FakeDesktopShell : public DesktopShell {
 public:
  bool window_visible() override { return window_shown; }
  void show_window() override { window_shown = true; }
  void hide_window() override { window_shown = false; }
  void emit(const std::string& event, const json::Value& payload) override { events.emplace_back(event, payload); }
  bool tray_present() override { return tray; }
  void set_tray_menu(const TrayMenu& menu) override { tray_menu = menu; }
  void notify(const std::string& title, const std::string& body) override { notices.emplace_back(title, body); }
  bool window_focused() override { return window_shown && focused; }
  Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const FolderDialog& dialog) override {
    folder_dialogs.push_back(dialog);
    if (!window_present) return Error{"no window", kDialogUnavailable};
    return picked;
  }
  Result<std::optional<std::filesystem::path>> pick_file(const FileDialog& dialog) override {
    file_dialogs.push_back(dialog);
    if (!window_present) return Error{"no window", kDialogUnavailable};
    return picked_file;
  }
  LoginItemState login_item() override { return {login_item_available, login_item_enabled, login_item_unknown}; }
  Status set_login_item(bool enabled) override {
    if (login_item_refuses) return Error{"refused"};
    login_item_enabled = enabled;
    return {};
  }
  Status open_external(const std::string& url) override {
    if (opener_missing) return Error{kBrowserCouldNotOpen};
    opened.push_back(url);
    return {};
  }
  void exit(int status) override { exit_status = status; }
  void post(std::function<void()> work) override { work(); }

  bool window_shown = false;
  bool focused = false;
  // Whether the window "main" exists to carry a sheet.
  bool window_present = true;
  bool tray = true;
  TrayMenu tray_menu;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::pair<std::string, std::string>> notices;
  std::optional<std::vector<std::filesystem::path>> picked;
  std::vector<FolderDialog> folder_dialogs;
  std::optional<std::filesystem::path> picked_file;
  std::vector<FileDialog> file_dialogs;
  bool login_item_available = false;
  bool login_item_enabled = false;
  bool login_item_refuses = false;
  bool login_item_unknown = false;
  bool opener_missing = false;
  std::vector<std::string> opened;
  std::optional<int> exit_status;
};

}  // namespace lanternwick
