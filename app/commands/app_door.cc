#include "app/commands/app_door.h"

#include "app/commands/login_item_choice.h"
#include "app/shell/xdg_login_item.h"
#include "base/mutex.h"
#include "core/files/data_folder.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

json::Value login_item_answer(const LoginItemState& state) {
  return json::Value::object({{"available", json::Value::boolean(state.available)},
                              {"enabled", json::Value::boolean(state.enabled)}});
}

class WindowDoor final : public AppDoor {
 public:
  WindowDoor(std::shared_ptr<Updates> updates, std::optional<fs::path> executable,
             std::function<Task<bool>()> window_visible, platform::EnvLookup env)
      : updates_(std::move(updates)), window_visible_(std::move(window_visible)), env_(env),
        login_(std::move(executable), std::move(env)) {}

  Result<json::Value> update_status() override { return updates_->status_object(); }
  Result<json::Value> set_auto_update(bool enabled) override { return updates_->write_auto_update_setting(enabled); }
  Task<Result<json::Value>> check_for_updates() override { return updates_->check_for_updates(); }
  Task<Result<json::Value>> restart_to_update() override {
    const bool visible = window_visible_ && co_await window_visible_();
    co_return co_await updates_->restart_answering_failure(visible ? RestartLaunch::ordinary : RestartLaunch::background);
  }
  Result<json::Value> login_item() override {
    MutexLock lock(mutex_);
    return login_item_answer(login_.state());
  }
  Result<json::Value> set_login_item(bool enabled) override {
    auto folder = default_data_dir(env_);
    if (!folder.ok()) return folder.error();
    MutexLock lock(mutex_);
    if (!login_.state().available) return Error{kInstalledAppOnly};
    LW_RETURN_IF_ERROR(write_login_item_choice(*folder, enabled));
    if (!login_.set(enabled).ok()) return Error{enabled ? kLoginItemNotAdded : kLoginItemNotRemoved};
    return login_item_answer(login_.state());
  }

 private:
  std::shared_ptr<Updates> updates_;
  std::function<Task<bool>()> window_visible_;
  platform::EnvLookup env_;
  Mutex mutex_;
  XdgLoginItem login_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<AppDoor> make_app_door(std::shared_ptr<Updates> updates, std::optional<fs::path> executable,
                                       std::function<Task<bool>()> window_visible, platform::EnvLookup env) {
  return std::make_shared<WindowDoor>(std::move(updates), std::move(executable), std::move(window_visible),
                                      std::move(env));
}

}  // namespace lanternwick
