// The desktop shell on GTK 3 and WebKitGTK: a GtkApplication (one instance per session bus, unless
// a smoke test), the window "main" (1180 x 820, at least 740 x 560, the page's mark as its icon;
// closing hides it, Ctrl+Q asks for the quit) holding a web view that shows the packaged page under "lanternwick://app/", the
// script-message channel "lanternwick" through which the page calls commands, the tray item and
// notifications. The page may never leave its origin: every navigation elsewhere is refused
// (https links go to the person's browser), and the channel runs nothing while the view shows
// anything else. The WebKit sandbox is left as WebKit sets it.
// Thread-safety: created, run and called on the main thread; `post` from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/assets/asset_table.h"
#include "app/commands/command_call.h"
#include "app/shell/desktop_shell.h"

namespace lanternwick {

struct GtkShellOptions {
  bool smoke = false;
  bool background = false;
  // The packaged page; it lives as long as the program (WebKit may serve it after the shell).
  const AssetTable* page = nullptr;
  // Hands a page call to the command table; false when the name is not a command.
  std::function<bool(CommandCall)> on_call;
  // Setup, run once on the main thread when the loop is ready and the window exists (hidden).
  std::function<void()> on_ready;
  // A second start of the application with its arguments (the running instance only).
  std::function<void(const std::vector<std::string>&)> on_second_launch;
  // The window gained or lost the keyboard focus.
  std::function<void()> on_focus_change;
  // The window's quit item, "app-quit" (Ctrl+Q).
  std::function<void(const std::string&)> on_app_menu;
  // An item of the tray item's menu was chosen, by its id.
  std::function<void(const std::string&)> on_tray_menu;
  // Where the page's own data (its local storage) is kept from one start to the next; none keeps
  // it in memory only, for this run.
  std::optional<std::filesystem::path> website_data;
  // The executable, for the login item's entry.
  std::optional<std::filesystem::path> executable;
};

class GtkDesktopShell : public DesktopShell {
 public:
  static std::shared_ptr<GtkDesktopShell> create(GtkShellOptions options);
  ~GtkDesktopShell() override;

  // Runs the application's loop until `exit`; gives the status `exit` asked for (0 when the loop
  // ended otherwise). `argv` is handed to the single-instance guard: when an instance runs
  // already, this start hands its arguments over and gives that instance's answer. Gives 1 at
  // once, with `built` false, when the application cannot be built: no display, or no
  // registration of its name.
  int run(int argc, char** argv);
  bool built() const;
  // True once this process runs the application itself.
  bool ran_here() const;

  // The tray item's menu is made from `menu` once the loop runs.
  void create_tray(const TrayMenu& menu);

  bool window_visible() override;
  void show_window() override;
  void hide_window() override;
  void emit(const std::string& event, const json::Value& payload) override;
  bool tray_present() override;
  void set_tray_menu(const TrayMenu& menu) override;
  void notify(const std::string& title, const std::string& body) override;
  bool window_focused() override;
  Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const FolderDialog& dialog) override;
  Result<std::optional<std::filesystem::path>> pick_file(const FileDialog& dialog) override;
  LoginItemState login_item() override;
  Status set_login_item(bool enabled) override;
  Status open_external(const std::string& url) override;
  void exit(int status) override;
  void post(std::function<void()> work) override;

  // For tests in the same process: the page's web view (a WebKitWebView*) once the window exists.
  void* web_view() const;

  struct State;

 private:
  explicit GtkDesktopShell(GtkShellOptions options);
  std::unique_ptr<State> state_;
};

// The person's first preferred language is Russian (GLib's language names).
bool system_prefers_russian();

}  // namespace lanternwick
