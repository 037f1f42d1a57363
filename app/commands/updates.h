// The application's own update: one process-wide record (`Updates`) of what the updater knows
// and does, the "auto-update" and "update-restarted-at" files of the data folder, the status
// object the window and the `app` operation read, the check (release feed, then the per-version
// manifest), the update task (the resumable download, then the install of the new tree in place)
// and the periodic loop. Only an installed copy (app/shell/installed_copy) updates itself; a copy
// from the Debian package or any other copy answers why it cannot.
// Thread-safety: every member may be called from any runtime task. `mutex_` is held only for short
// reads and writes, never across a wait; `update_lock_` is held across an install, so two never
// overlap. Blocking file work goes through the blocking bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/result.h"
#include "core/programs/bundle_install.h"
#include "core/programs/release_feed.h"
#include "runtime/control/control_client.h"
#include "runtime/state/app_door.h"

namespace lanternwick {

inline constexpr char kUpdatesDevBuild[] = "Automatic updates work in the installed app only.";
inline constexpr char kUpdatesDebPackage[] =
    "This copy was installed from the .deb package. Install the newer .deb from the releases page to update it.";
inline constexpr char kUpdateNeedsPerson[] =
    "This version needs a step by a person before it installs; its release notes say what to do. Lanternwick keeps "
    "the current version.";
inline constexpr char kNoUpdateReady[] = "No update is ready to install yet.";
inline constexpr char kUpdateNeedsAdministrator[] =
    "The update needs an administrator password to replace Lanternwick in this folder. It was not installed.";
inline constexpr char kUpdateUnfinished[] =
    "Installing the update did not finish. Quit and reopen Lanternwick to try again.";

enum class UpdatePhase : uint8_t { idle, checking, downloading, ready, failed, available };
const char* update_phase_name(UpdatePhase phase);

// Where the release feed lives and which key signs the archives. The build's defaults come from
// its settings; the two addresses follow LANTERNWICK_RELEASE_FEED_BASE and
// LANTERNWICK_RELEASE_FILES_BASE (loopback only), and LANTERNWICK_UPDATE_PUBLIC_KEY replaces the
// key only while the files address is such an override.
struct UpdateSources {
  std::string feed_base;   // the pointer file is "latest.json" directly under it
  std::string files_base;  // a release's folder is this, "v" and the version
  std::string public_key;  // standard Base64 of the raw Ed25519 key
  PackageRelease package;  // what a copy from the Debian package is told besides
};
UpdateSources update_sources(const EnvLookup& env = process_environment);

// Why the copy at `executable` cannot update itself, with the word its "update_check" logs; none
// for an installed copy that can. `dpkg_admin` is dpkg's folder ("info/orvane-lanternwick.list"
// under it lists the files of the package).
struct UpdatesUnavailable {
  std::string reason;
  std::string word;
};
std::optional<UpdatesUnavailable> updates_unavailable(const std::optional<std::filesystem::path>& copy_folder,
                                                      const std::filesystem::path& program,
                                                      const std::filesystem::path& dpkg_admin,
                                                      const EnvLookup& env = process_environment);
// LANTERNWICK_DPKG_ADMIN_DIR when set, else "/var/lib/dpkg".
std::filesystem::path dpkg_admin_folder(const EnvLookup& env = process_environment);

// A copy from the Debian package: its program file and that file's stamp when the app started. A
// different stamp later means a newer package was installed over the running copy.
struct PackageCopy {
  std::filesystem::path program;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_second = 0;
  bool same_stamp(const PackageCopy& other) const;
};
// The program file's stamp now; none when it cannot be read.
std::optional<PackageCopy> package_copy_stamp(const std::filesystem::path& program);

// The relaunch helper: "/bin/sh -c" with a script that waits (300 polls of 0.2 s at most) for
// process `pid` to end and then runs the installed program, with "--background" for a background
// launch. The program is always the installed copy's own, never this process's argv[0], which may
// be relative or empty.
std::vector<std::string> relaunch_helper_arguments(const std::filesystem::path& program, int32_t pid,
                                                   bool background);

// What the store's owner (another process) said of itself, made small: null when no owner runs,
// {"unanswered":true} when it did not answer, else its kind, version and copy, whether it is this
// same installed copy ("same_copy"), keeps it updated ("updates_copy"), and whether this build is
// older ("older").
json::Value owner_copy_record(const ControlOutcome& outcome, const std::optional<std::filesystem::path>& this_copy,
                              std::string_view this_version);

enum class RestartLaunch : uint8_t { none, ordinary, background };

// A restart into an update that began before the run ended.
struct RestartAtEnd {
  // None: the relaunch helper started and opens the application once this process is gone.
  std::optional<std::vector<std::string>> relaunch;
};

// What one look of the restart waiter reads of the account service and the window.
struct QuietFacts {
  bool service = false;  // a running account service in this process
  size_t free_slots = 0;  // of its 64 request slots
  int64_t last_request_at = 0;
  bool sign_in_waiting = false;
  bool window_visible = false;
  bool window_focused = false;
};
inline constexpr size_t kServiceRequestSlots = 64;

// The restart waiter's own record, one per waiter.
struct RestartWaiter {
  int64_t started_at = 0;
  bool ready_before = false;
  std::optional<int64_t> corrected_marker;
  std::optional<int64_t> waiting_logged_at;
};

// What a look decided: wait for the next, restart now (two quiet looks in a row), drain the
// service first (overdue while requests keep coming), or end (nothing left to restart into).
enum class WaiterStep { wait, restart, drain, end };

class Updates {
 public:
  struct Options {
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> copy_folder;  // the installed copy's folder
    std::optional<UpdatesUnavailable> unavailable;
    // Present only in a copy from the Debian package, which checks for a newer package instead.
    std::optional<PackageCopy> package_copy;
    std::string current;  // the running version
    UpdateSources sources;
    const Clock* clock = nullptr;  // the system clock when none
    // Builds the client of the feed and the download; `HttpClient::create` when empty.
    std::function<Result<std::shared_ptr<HttpClient>>()> client;
    // Starts the relaunch helper with these arguments (detached, its streams on the null device).
    std::function<Status(const std::vector<std::string>&)> start_helper;
    // Asks the application to end with status 0, noting the update restart as the stop origin.
    std::function<void()> exit_for_update;
    // Called after an update became ready (its version) or a waiting one was dropped (none): the
    // menu's restart item and the ready notice follow it.
    std::function<void(const std::optional<std::string>& waiting)> announce;
    // Called once for each newer version a look at the feed finds while automatic updates are
    // off: the "Update available" notice follows it.
    std::function<void(const std::string& version)> notice_available;
    // Whether another process may own the store: the service slot holds no running account
    // service. Always when empty.
    std::function<Task<bool>()> store_elsewhere;
    // Asks the store's owner for its status; none when no question can be asked.
    std::function<Task<std::optional<ControlOutcome>>()> ask_owner;
    // The waiter's facts of this moment, and the service's draining mark.
    std::function<Task<QuietFacts>()> quiet_facts;
    std::function<void(bool)> set_draining;
    // The whole update task's bound, and how long it waits for an install before the late-install
    // watcher takes it over (the install itself runs to its end).
    std::chrono::seconds task_bound{1500};
    std::chrono::seconds install_wait{300};
    // Verifies and installs the archive in place; `install_update_bundle` when empty.
    std::function<Status(const std::filesystem::path& copy, const UpdateBundle& bundle, std::string_view key)> install;
  };

  explicit Updates(Options options);

  const std::optional<UpdatesUnavailable>& unavailable() const { return options_.unavailable; }
  const std::optional<std::filesystem::path>& data_folder() const { return options_.data_folder; }

  // The "auto-update" file: off only when it reads "off" (white space at both ends removed).
  bool auto_update_enabled() const;
  // Stores the choice and answers the status object, or the reason or the could-not-save text.
  // Turning updates off drops an update that is downloaded but not installed; turning them on
  // wakes the loop.
  Result<json::Value> write_auto_update_setting(bool enabled) EXCLUDES(mutex_);
  // The "update-restarted-at" marker, in Unix seconds.
  std::optional<int64_t> read_restart_marker() const;

  // The version of the update that waits for the restart, none when none is held.
  std::optional<std::string> waiting_version() EXCLUDES(mutex_);

  // The window gained or lost the focus now: a restart waits until it has been left alone for
  // half an hour. Any thread.
  void note_window_activity() { last_active_.store(clock().unix_now_secs()); }

  // The status object, its keys in byte order.
  json::Value status_object() EXCLUDES(mutex_);
  // The status object with "owner" (the owner copy record) while another process owns the store;
  // a record less than 2 seconds old is used again.
  Task<json::Value> status_with_owner() EXCLUDES(mutex_, owner_mutex_);

  // One check: only a look at the feed while automatic updates are off (unless `forced`), else
  // the whole update task. A check already under way makes this one answer at once.
  Task<void> check(bool forced) EXCLUDES(mutex_);
  // The window's check now: answers the status object or the reason.
  Task<Result<json::Value>> check_for_updates() EXCLUDES(mutex_);
  // Checks 90 seconds after it starts, then every 300 seconds or when woken; never ends. A copy
  // from the Debian package checks for a newer package instead, 90 seconds after it starts and then
  // every 300 seconds.
  Task<void> loop();
  // The package copy's check: stores its answer (shown under "deb" in the status object) and logs
  // "update_waiting" "deb" once for each newer package version it finds.
  Task<void> check_package() EXCLUDES(mutex_);

  // The restart into the held update: installs it first when its archive is still held, starts
  // the relaunch helper and asks the application to end; answers the status object then, or the
  // reason, kNoUpdateReady, kUpdateNeedsAdministrator or the install message.
  Task<Result<json::Value>> restart_into_update(RestartLaunch launch) EXCLUDES(mutex_);
  // The person's restart (the window's and the door's): as `restart_into_update`, and a restart
  // that ends in an exception anywhere on its way answers as a failed install, so the caller is
  // never left without an answer.
  Task<Result<json::Value>> restart_answering_failure(RestartLaunch launch) EXCLUDES(mutex_);
  // One look of the restart waiter at `now`: logs "update_waiting" with its reason (at most once
  // an hour), writes the restart marker before a restart, and says what comes next.
  WaiterStep waiter_look(RestartWaiter& waiter, int64_t now, const QuietFacts& facts) EXCLUDES(mutex_);
  // The waiter itself: a look every 300 seconds until a restart began, the update is gone, or its
  // own restart was tried. Started once per ready update (`start_waiter`).
  Task<void> wait_for_quiet() EXCLUDES(mutex_);
  void start_waiter(const IoExecutor& executor) EXCLUDES(mutex_);
  void write_restart_marker(int64_t seconds) const;

  // At the end of the run: none when no restart into an update began; else the restart, whose
  // `relaunch` holds the installed program's arguments to run in place of this process when its
  // helper could not start ("update_restart" "exiting" is logged for a helper that started). The
  // restart launch goes back to none.
  std::optional<RestartAtEnd> end_of_run() EXCLUDES(mutex_);

 private:
  struct Held {
    ReleaseManifest manifest;
    std::optional<std::string> bytes;  // the archive while it is not installed
  };
  enum class Found { nothing, update, failure };
  struct TaskResult {
    Found found = Found::nothing;
    std::optional<Held> held;
    std::string message;
  };

  // Reads the pointer file and the manifest it names; each read ends by `deadline` at the latest.
  Task<Result<std::string>> read_manifest_body(std::chrono::steady_clock::time_point deadline);
  Task<Result<std::optional<ReleaseManifest>>> look_at_feed(const std::optional<std::string>& floor,
                                                           std::chrono::steady_clock::time_point deadline);
  Task<TaskResult> run_update_task(std::optional<std::string> floor);
  // The install on a worker of the blocking pool, holding the update lock to its end; when the task
  // stopped waiting for it, it records the late result itself.
  struct InstallRun;
  Task<void> run_install(std::shared_ptr<InstallRun> run, AsyncMutex::Guard swap, UpdateBundle bundle, Held held);
  void finish_late_install(const std::optional<Status>& installed, Held held) EXCLUDES(mutex_);
  Status install_bundle(const UpdateBundle& bundle) const;
  void finish_check(bool rechecking, TaskResult result) EXCLUDES(mutex_);
  Result<std::shared_ptr<HttpClient>> client() const;
  const Clock& clock() const;
  json::Value status_locked() REQUIRES(mutex_);

  std::filesystem::path installed_program() const;
  // The owner copy record, none when this process owns the store.
  Task<std::optional<json::Value>> owner_record(bool reuse) EXCLUDES(owner_mutex_);

  Options options_;
  AsyncGate wake_;
  AsyncMutex update_lock_;
  Mutex mutex_;
  std::optional<int64_t> checked_at_ GUARDED_BY(mutex_);
  std::optional<Held> held_ GUARDED_BY(mutex_);
  std::optional<std::string> version_ GUARDED_BY(mutex_);
  std::optional<std::string> error_ GUARDED_BY(mutex_);
  std::optional<std::string> announced_ GUARDED_BY(mutex_);
  std::optional<std::string> noticed_available_ GUARDED_BY(mutex_);
  bool check_in_flight_ GUARDED_BY(mutex_) = false;
  bool rechecking_ GUARDED_BY(mutex_) = false;
  // An install outlived its wait and its result is not in yet (or it failed late): no further
  // check or task runs in this process.
  bool install_late_ GUARDED_BY(mutex_) = false;
  std::optional<json::Value> package_answer_ GUARDED_BY(mutex_);
  std::optional<std::string> announced_package_ GUARDED_BY(mutex_);
  UpdatePhase phase_ GUARDED_BY(mutex_) = UpdatePhase::idle;
  RestartLaunch launch_ GUARDED_BY(mutex_) = RestartLaunch::none;
  bool helper_started_ GUARDED_BY(mutex_) = false;
  bool waiter_running_ GUARDED_BY(mutex_) = false;
  std::atomic<int64_t> last_active_{0};
  AsyncMutex owner_ask_;
  Mutex owner_mutex_;
  std::optional<std::pair<json::Value, std::chrono::steady_clock::time_point>> kept_owner_ GUARDED_BY(owner_mutex_);
};

}  // namespace lanternwick
