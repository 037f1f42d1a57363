#include "core/external/claude_account_lock.h"

#include "base/path_components.h"
#include "base/saturating.h"
#include "core/external/tool_files.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Error unsafe() { return Error{tool_file_message::kUnsafe}; }

void pause(const LockTiming& timing, std::chrono::milliseconds for_how_long) {
  if (timing.sleep) timing.sleep(for_how_long);
  else std::this_thread::sleep_for(for_how_long);
}

// Removes the directory when it is still the one that `identity` recorded.
void remove_if_ours(const HeldLock& lock) {
  if (!open_verified_file(lock.path, lock.identity).ok()) return;
  (void)platform::remove_folder(lock.path);
}

Status verify(const HeldLock& lock) {
  LW_ASSIGN_OR_RETURN(UniqueFd fd, resolve_checked_path(lock.path));
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd.get());
  if (!st.ok()) return unsafe();
  if (FileIdentity{static_cast<int64_t>(st->device), st->inode} != lock.identity) return Error{lock_message::kLost};
  return {};
}

}  // namespace

Status acquire_lock_directory(const std::string& path, std::chrono::seconds stale_age, const LockTiming& timing) {
  const auto deadline = timing.clock->steady_now() + timing.wait;
  while (true) {
    platform::OsStatus made = platform::make_folder(path, 0777);
    if (made.ok()) return {};
    if (!made.error().already_exists()) return Error{lock_message::kUnavailable};
    platform::OsResult<platform::FileStatus> seen = platform::link_status(path);
    if (seen.ok() && seen->is_directory()) {
      const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 timing.clock->wall_now().time_since_epoch()).count();
      const int64_t age_ns = saturating_sub(now_ns, seen->modified_ns);
      if (age_ns > std::chrono::duration_cast<std::chrono::nanoseconds>(stale_age).count()) {
        // Another waiter may have judged the same directory stale, removed it and made its own
        // in the meantime: remove only the very directory judged stale.
        if (timing.judged_stale) timing.judged_stale(path);
        platform::OsResult<platform::FileStatus> again = platform::link_status(path);
        // A removed directory's inode number is often given at once to the next one made, so
        // its modification time is compared too: a new directory is fresh. One that cannot be
        // removed (it holds a file, say) is waited for like a busy one, up to the deadline.
        if (again.ok() && again->device == seen->device && again->inode == seen->inode &&
            again->modified_ns == seen->modified_ns && platform::remove_folder(path).ok()) {
          continue;
        }
      }
    }
    if (timing.clock->steady_now() >= deadline) return Error{lock_message::kBusy};
    pause(timing, timing.poll);
  }
}

Result<std::unique_ptr<ClaudeAccountLock>> claude_account_lock(const SourceLocation& location, bool with_settings_lock,
                                                               const LockTiming& timing) {
  const std::optional<std::string> folder_name = path_last_component(location.tool_folder);
  const std::optional<std::string> folder_parent = path_parent(location.tool_folder);
  if (!folder_name || !is_plain_name(*folder_name) || !folder_parent) return unsafe();
  struct Wanted {
    std::string path;
    std::chrono::seconds stale;
  };
  std::vector<Wanted> wanted = {{join_path(location.tool_folder, ".oauth_refresh.lock"), std::chrono::seconds(60)},
                                {join_path(*folder_parent, *folder_name + ".lock"), std::chrono::seconds(60)}};
  if (with_settings_lock) {
    const std::optional<std::string> name = path_last_component(location.settings_path);
    const std::optional<std::string> parent = path_parent(location.settings_path);
    if (!name || !is_plain_name(*name) || !parent) return unsafe();
    wanted.push_back({join_path(*parent, *name + ".lock"), std::chrono::seconds(10)});
  }
  std::vector<HeldLock> held;
  auto give_back = [&](Error error) -> Error {
    for (auto it = held.rbegin(); it != held.rend(); ++it) remove_if_ours(*it);
    return error;
  };
  for (const Wanted& w : wanted) {
    if (Status checked = check_path_components(w.path); !checked.ok()) return give_back(checked.error());
    if (Status taken = acquire_lock_directory(w.path, w.stale, timing); !taken.ok()) return give_back(taken.error());
    Result<UniqueFd> fd = resolve_checked_path(w.path);
    if (!fd.ok()) return give_back(fd.error());
    Result<FileIdentity> identity = stat_opened_file(fd->get());
    if (!identity.ok()) {
      // The directory is ours though its identity is unknown: remove it as made.
      (void)platform::remove_folder(w.path);
      return give_back(identity.error());
    }
    held.push_back({w.path, *identity});
  }
  return std::make_unique<ClaudeAccountLock>(std::move(held), timing.keeper_period);
}

ClaudeAccountLock::ClaudeAccountLock(std::vector<HeldLock> held, std::chrono::milliseconds keeper_period)
    : held_(std::move(held)) {
  keeper_ = std::thread([this, keeper_period] { keep(keeper_period); });
}

ClaudeAccountLock::~ClaudeAccountLock() {
  {
    MutexLock lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) remove_if_ours(*it);
}

void ClaudeAccountLock::keep(std::chrono::milliseconds period) {
  while (true) {
    {
      MutexLock lock(stop_mutex_);
      const auto deadline = std::chrono::steady_clock::now() + period;
      while (!stopping_ && stop_signal_.wait_until(stop_mutex_, deadline) != std::cv_status::timeout) {
      }
      if (stopping_) return;
    }
    for (const HeldLock& held : held_) {
      Result<UniqueFd> fd = open_verified_file(held.path, held.identity);
      if (!fd.ok() || !platform::touch_descriptor(fd->get()).ok()) {
        lost_.store(true);
        return;
      }
    }
  }
}

Status ClaudeAccountLock::still_held() const {
  if (lost_.load()) return Error{lock_message::kLost};
  for (const HeldLock& held : held_) LW_RETURN_IF_ERROR(verify(held));
  return {};
}

}  // namespace lanternwick
