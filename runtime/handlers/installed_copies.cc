#include "runtime/handlers/installed_copies.h"

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/programs/release_feed.h"
#include "runtime/control/owner_version.h"

namespace lanternwick {
namespace {

constexpr char kServes[] = "Lanternwick runs here as lanternwick serve, version ";

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

}  // namespace

bool auto_update_enabled(const std::filesystem::path& data_dir) {
  // The whole file decides: "off" with any amount of white space around it is off.
  auto text = read_private_file((data_dir / "auto-update").string(), UINT64_MAX);
  return !text.ok() || trim_unicode_white_space(*text) != "off";
}

json::Value describe_installed_copies(const std::optional<std::string>& owner_version,
                                      const std::vector<WindowRun>& windows, const json::Value& serve_update) {
  // The oldest window: a later record replaces the kept one only when it is the lower version.
  std::optional<std::string> oldest;
  json::Value::Items listed;
  for (const WindowRun& window : windows) {
    if (!oldest || version_is_newer(window.version, *oldest)) oldest = window.version;
    listed.push_back(json::Value::object({{"pid", json::Value::unsigned_integer(window.pid)},
                                          {"version", json::Value::string(window.version)}}));
  }
  const bool owned = owner_version.has_value();
  bool window_older = false;
  std::string message;
  if (!owned) {
    message = "No Lanternwick runs here now. Open Lanternwick, then try again.";
  } else {
    if (oldest && version_is_newer(*oldest, *owner_version)) {
      window_older = true;
      message = kServes + *owner_version + ". A window of version " + *oldest +
                " is open beside it: quit it and open Lanternwick from the Applications folder.";
    } else {
      message = kServes + *owner_version +
                ", which does not update this copy itself here: run lanternwick update as the account that owns "
                "the app, or open the app.";
    }
  }
  json::Value::Members members = {
      {"available", json::Value::boolean(false)},
      {"enabled", json::Value::boolean(false)},
      {"message", json::Value::string(std::move(message))},
      {"owner", owned ? json::Value::string("serve") : json::Value::null()},
      {"owner_updates_copy", json::Value::boolean(false)},
      {"owner_version", text_or_null(owner_version)},
      {"reason", json::Value::string(owned ? "not_owner" : "no_owner")},
  };
  if (owned) members.push_back({"serve_update", serve_update});
  members.push_back({"window_older", json::Value::boolean(window_older)});
  members.push_back({"window_version", text_or_null(oldest)});
  members.push_back({"windows", json::Value::array(std::move(listed))});
  return json::Value::object(std::move(members));
}

Task<Result<json::Value>> forward_to_installed_app(std::shared_ptr<RuntimeState> runtime,
                                                   std::filesystem::path data_dir, op::App request,
                                                   const TaskContext& context) {
  if (std::shared_ptr<AppDoor> door = runtime ? runtime->app_handle() : nullptr) {
    switch (request.action) {
      case op::AppAction::updates:
        co_return request.enabled ? door->set_auto_update(*request.enabled) : door->update_status();
      case op::AppAction::check_for_updates:
        co_return co_await door->check_for_updates();
      case op::AppAction::restart_to_update:
        co_return co_await door->restart_to_update();
      case op::AppAction::login_item:
        co_return request.enabled ? door->set_login_item(*request.enabled) : door->login_item();
    }
  }
  if (request.action != op::AppAction::updates || request.enabled) co_return Error{kOnlyTheInstalledApp};
  // A serving owner has no update record of its own.
  const std::optional<std::string> owner_version =
      runtime ? std::optional<std::string>(kLanternwickVersion) : std::nullopt;
  co_return run_blocking(context, [&]() -> Result<json::Value> {
    const json::Value serve_update = json::Value::object(
        {{"auto_update", json::Value::boolean(auto_update_enabled(data_dir))}, {"state", json::Value::null()}});
    return describe_installed_copies(owner_version, check_window_run(data_dir), serve_update);
  });
}

}  // namespace lanternwick
