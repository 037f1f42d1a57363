#include "app/commands/updates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>

#include "app/commands/release_key.h"
#include "app/commands/update_download.h"
#include "app/commands/login_item_choice.h"
#include "app/commands/update_files.h"
#include "async/blocking.h"
#include "base/identifiers.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/bundle_install.h"
#include "core/programs/installed_copy.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/handlers/installed_copies.h"

#ifndef LANTERNWICK_RELEASE_FEED_DEFAULT
#define LANTERNWICK_RELEASE_FEED_DEFAULT ""
#endif
#ifndef LANTERNWICK_RELEASE_FILES_DEFAULT
#define LANTERNWICK_RELEASE_FILES_DEFAULT ""
#endif
#ifndef LANTERNWICK_UPDATE_KEY_DEFAULT
#define LANTERNWICK_UPDATE_KEY_DEFAULT ""
#endif
#ifndef LANTERNWICK_RELEASE_PAGE_DEFAULT
#define LANTERNWICK_RELEASE_PAGE_DEFAULT ""
#endif
#ifndef LANTERNWICK_RELEASE_KEY_FINGERPRINT_DEFAULT
#define LANTERNWICK_RELEASE_KEY_FINGERPRINT_DEFAULT ""
#endif

namespace lanternwick {
namespace {

using update_files::can_write_beside;
using update_files::read_small_file;
using update_files::restart_held_until;

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr uint64_t kDpkgListLimit = uint64_t{16} << 20;
constexpr size_t kFeedBodyLimit = size_t{1} << 20;

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string join_address(const std::string& base, std::string_view tail) {
  if (!base.empty() && base.back() == '/') return base + std::string(tail);
  return base + "/" + std::string(tail);
}

// `limit`, or less when `deadline` comes first (whole seconds, rounded up; none once it passed).
std::chrono::seconds within(std::chrono::seconds limit, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::seconds(0), limit);
}

// The outcome word of a failed task, by its message.
const char* failure_word(const std::string& message) {
  if (message == kUpdateDownloadFailed) return "download_failed";
  if (message == kUpdateSignatureFailed) return "signature_failed";
  if (message == kUpdateNeedsPerson) return "needs_migration";
  if (message == kInstallFailed || message == kUpdateUnfinished) return "install_failed";
  return "check_failed";
}

Task<Result<std::string>> fetch_body(const std::shared_ptr<HttpClient>& client, const std::string& url,
                                     std::chrono::seconds limit) {
  ClientRequest request;
  request.url = url;
  request.headers.add("user-agent", "orvane-lanternwick-cli-updater");
  request.deadline = std::chrono::steady_clock::now() + limit;
  request.body_limit = kFeedBodyLimit;
  auto answer = co_await client->send(std::move(request));
  if (!answer.ok() || (answer->status >= 400 && answer->status <= 599)) co_return Error{kUpdateCheckFailed};
  co_return std::move(answer->body);
}

// Clears the check-in-flight flags however the check ends; a check that leaves nothing held
// never stays "checking" or "downloading".
struct InFlightGuard {
  std::function<void()> release;
  ~InFlightGuard() {
    if (release) release();
  }
};

}  // namespace

const char* update_phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::failed: return "failed";
    case UpdatePhase::available: return "available";
  }
  return "idle";
}

UpdateSources update_sources(const EnvLookup& env) {
  UpdateSources sources;
  sources.feed_base = endpoint_base("release-feed", LANTERNWICK_RELEASE_FEED_DEFAULT, env);
  sources.files_base = endpoint_base("release-files", LANTERNWICK_RELEASE_FILES_DEFAULT, env);
  sources.public_key = LANTERNWICK_UPDATE_KEY_DEFAULT;
  sources.package = {LANTERNWICK_RELEASE_PAGE_DEFAULT, std::string(release_key_text()),
                     LANTERNWICK_RELEASE_KEY_FINGERPRINT_DEFAULT};
  const auto files_override = env(endpoint_variable("release-files"));
  if (files_override && acceptable_endpoint_override(*files_override)) {
    if (auto key = env("LANTERNWICK_UPDATE_PUBLIC_KEY"); key && !key->empty()) sources.public_key = *key;
  }
  return sources;
}

fs::path dpkg_admin_folder(const EnvLookup& env) {
  if (auto folder = env("LANTERNWICK_DPKG_ADMIN_DIR"); folder && !folder->empty()) return *folder;
  return "/var/lib/dpkg";
}

bool PackageCopy::same_stamp(const PackageCopy& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_second == other.modified_second;
}

std::optional<PackageCopy> package_copy_stamp(const fs::path& program) {
  auto status = platform::file_status(program.string());
  if (!status.ok()) return std::nullopt;
  // Whole seconds, rounded down also before the epoch.
  const int64_t ns = status->modified_ns;
  const int64_t second = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  return PackageCopy{program, status->device, status->inode, status->size, second};
}

std::optional<UpdatesUnavailable> updates_unavailable(const std::optional<fs::path>& copy_folder,
                                                      const fs::path& program, const fs::path& dpkg_admin,
                                                      const EnvLookup& env) {
  const UpdatesUnavailable dev{kUpdatesDevBuild, "dev_build"};
  if (!copy_folder) return dev;
  if (auto appdir = env("APPDIR"); appdir && !appdir->empty() && is_inside(*copy_folder, fs::path(*appdir))) {
    return dev;
  }
  if (auto list = read_small_file(dpkg_admin / "info" / "orvane-lanternwick.list", kDpkgListLimit)) {
    size_t start = 0;
    while (start <= list->size()) {
      size_t end = list->find('\n', start);
      if (end == std::string::npos) end = list->size();
      if (std::string_view(*list).substr(start, end - start) == program.string()) {
        return UpdatesUnavailable{kUpdatesDebPackage, "deb_package"};
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

Updates::Updates(Options options) : options_(std::move(options)) { last_active_.store(clock().unix_now_secs()); }

const Clock& Updates::clock() const { return options_.clock ? *options_.clock : system_clock(); }

Result<std::shared_ptr<HttpClient>> Updates::client() const {
  if (options_.client) return options_.client();
  HttpClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(15);
  return HttpClient::create(client_options);
}

std::optional<std::string> Updates::waiting_version() {
  MutexLock lock(mutex_);
  if (!held_) return std::nullopt;
  return held_->manifest.version;
}

// Read as the copies answer reads it, so the window and the tool never disagree on the choice.
bool Updates::auto_update_enabled() const {
  return !options_.data_folder || lanternwick::auto_update_enabled(*options_.data_folder);
}

json::Value Updates::status_locked() {
  const bool available = !options_.unavailable;
  std::optional<int64_t> restart_after;
  if (held_ && !held_->bytes && !held_->manifest.urgent) {
    if (auto marker = read_restart_marker()) restart_after = restart_held_until(*marker, clock().unix_now_secs());
  }
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json::Value::string(*text) : json::Value::null();
  };
  json::Value::Members members;
  members.push_back({"available", json::Value::boolean(available)});
  members.push_back({"checked_at", checked_at_ ? json::Value::signed_integer(*checked_at_) : json::Value::null()});
  members.push_back({"current", json::Value::string(options_.current)});
  if (options_.package_copy) members.push_back({"deb", package_answer_ ? *package_answer_ : json::Value::null()});
  members.push_back({"enabled", json::Value::boolean(available && auto_update_enabled())});
  members.push_back({"error", text_or_null(error_)});
  members.push_back({"needs_permission", json::Value::boolean(held_ && held_->bytes)});
  members.push_back({"reason", options_.unavailable ? json::Value::string(options_.unavailable->reason)
                                                    : json::Value::null()});
  members.push_back({"restart_after", restart_after ? json::Value::signed_integer(*restart_after)
                                                    : json::Value::null()});
  members.push_back({"state", json::Value::string(update_phase_name(phase_))});
  members.push_back({"version", text_or_null(version_)});
  return json::Value::object(std::move(members));
}

json::Value owner_copy_record(const ControlOutcome& outcome, const std::optional<fs::path>& this_copy,
                              std::string_view this_version) {
  if (outcome.kind == ControlOutcome::Kind::no_owner) return json::Value::null();
  if (outcome.kind == ControlOutcome::Kind::failed) {
    return json::Value::object({{"unanswered", json::Value::boolean(true)}});
  }
  const json::Value* answer = &outcome.value;
  const auto member = [&](std::string_view key) -> const json::Value* {
    return answer->is_object() ? answer->find(key) : nullptr;
  };
  const json::Value* version = member("owner_version");
  const json::Value* kind = member("owner_kind");
  const json::Value* copy = member("owner_copy");
  const json::Value* updates = member("owner_updates_copy");
  const bool version_text = version && version->is_string();
  const bool copy_text = copy && copy->is_string();
  bool same = false;
  if (this_copy && copy_text) {
    std::error_code ec;
    fs::path mine = fs::canonical(*this_copy, ec);
    if (ec) mine = *this_copy;
    fs::path theirs = fs::canonical(fs::path(copy->as_string()), ec);
    if (ec) theirs = fs::path(copy->as_string());
    same = mine.compare(theirs) == 0;
  }
  return json::Value::object({
      {"copy", copy_text ? *copy : json::Value::null()},
      {"kind", kind ? *kind : json::Value::null()},
      {"older", json::Value::boolean(version_text && version_is_newer(this_version, version->as_string()))},
      {"same_copy", json::Value::boolean(same)},
      {"updates_copy", json::Value::boolean(updates && updates->is_bool() && updates->as_bool())},
      {"version", version_text ? *version : json::Value::null()},
  });
}

Task<std::optional<json::Value>> Updates::owner_record(bool reuse) {
  if (!options_.ask_owner || !options_.data_folder) co_return std::nullopt;
  // Once this process runs the account service it owns the store: a record kept from before
  // speaks for nobody.
  if (options_.store_elsewhere && !co_await options_.store_elsewhere()) co_return std::nullopt;
  // Held from the age test to the store of the new record, so a call that comes while the owner
  // is asked waits for that answer instead of asking again.
  AsyncMutex::Guard asking = co_await owner_ask_.lock();
  if (reuse) {
    MutexLock lock(owner_mutex_);
    if (kept_owner_ && clock().steady_now() - kept_owner_->second < std::chrono::seconds(2)) co_return kept_owner_->first;
  }
  std::optional<ControlOutcome> outcome = co_await options_.ask_owner();
  if (!outcome) co_return std::nullopt;
  json::Value record = owner_copy_record(*outcome, options_.copy_folder, options_.current);
  MutexLock lock(owner_mutex_);
  kept_owner_ = std::make_pair(record, clock().steady_now());
  co_return record;
}

Task<json::Value> Updates::status_with_owner() {
  json::Value status = status_object();
  std::optional<json::Value> owner = co_await owner_record(true);
  if (!owner) co_return status;
  // "owner" takes its place in the byte order of the keys.
  json::Value::Members members;
  for (const json::Member& member : status.members()) {
    if (member.key > "owner" && owner) {
      members.push_back({"owner", std::move(*owner)});
      owner.reset();
    }
    members.push_back(member);
  }
  if (owner) members.push_back({"owner", std::move(*owner)});
  co_return json::Value::object(std::move(members));
}

json::Value Updates::status_object() {
  MutexLock lock(mutex_);
  return status_locked();
}

Result<json::Value> Updates::write_auto_update_setting(bool enabled) {
  if (options_.unavailable) return Error{options_.unavailable->reason};
  if (!options_.data_folder) return Error{kChoiceNotSaved};
  // The private write: a temporary beside the file, one rename, the data folder kept private.
  auto written = run_blocking([&] {
    return write_private_file((*options_.data_folder / "auto-update").string(), enabled ? "on\n" : "off\n");
  });
  if (!written.ok()) return Error{kChoiceNotSaved};
  log_event("auto_update", {{"outcome", enabled ? "on" : "off"}});
  bool dropped = false;
  if (enabled) {
    wake_.open();
  } else {
    MutexLock lock(mutex_);
    if (held_ && held_->bytes) {
      held_.reset();
      version_.reset();
      phase_ = UpdatePhase::idle;
      dropped = true;
    }
  }
  if (dropped && options_.announce) options_.announce(std::nullopt);
  return status_object();
}

Task<Result<std::string>> Updates::read_manifest_body(std::chrono::steady_clock::time_point deadline) {
  auto made = client();
  if (!made.ok() || options_.sources.feed_base.empty()) co_return Error{kUpdateCheckFailed};
  std::shared_ptr<HttpClient> http = *made;
  const std::string pointer_url = join_address(options_.sources.feed_base, "latest.json");
  auto pointer = co_await fetch_body(http, pointer_url, within(std::chrono::seconds(10), deadline));
  if (!pointer.ok()) co_return pointer.error();
  const auto version = pointer_version(*pointer);
  if (!version) co_return Error{kUpdateCheckFailed};
  const std::string manifest_url = options_.sources.files_base + "v" + *version + "/latest.json";
  co_return co_await fetch_body(http, manifest_url, within(std::chrono::seconds(30), deadline));
}

Task<Result<std::optional<ReleaseManifest>>> Updates::look_at_feed(const std::optional<std::string>& floor,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto body = co_await read_manifest_body(deadline);
  if (!body.ok()) co_return body.error();
  auto manifest = read_release_manifest(*body);
  if (!manifest.ok()) co_return Error{kUpdateCheckFailed};
  const bool newer = version_is_newer(options_.current, manifest->version) &&
                     (!floor || version_is_newer(*floor, manifest->version));
  if (!newer) co_return std::optional<ReleaseManifest>();
  if (manifest->needs_migration) co_return Error{kUpdateNeedsPerson};
  co_return std::optional<ReleaseManifest>(std::move(*manifest));
}

struct Updates::InstallRun {
  Mutex mutex;
  bool finished GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;
  std::optional<Status> installed GUARDED_BY(mutex);  // none when the worker threw
  AsyncGate done;
};

Status Updates::install_bundle(const UpdateBundle& bundle) const {
  if (!options_.copy_folder) return Error{kInstallFailed};
  if (options_.install) return options_.install(*options_.copy_folder, bundle, options_.sources.public_key);
  return install_update_bundle(*options_.copy_folder, bundle, options_.sources.public_key);
}

Task<void> Updates::run_install(std::shared_ptr<InstallRun> run, AsyncMutex::Guard swap, UpdateBundle bundle,
                                Held held) {
  std::optional<Status> installed;
  try {
    installed = co_await spawn_blocking([this, &bundle] { return install_bundle(bundle); });
  } catch (...) {
    installed.reset();
  }
  bool late = false;
  {
    MutexLock lock(run->mutex);
    run->finished = true;
    run->installed = installed;
    late = run->abandoned;
  }
  run->done.open();
  if (late) finish_late_install(installed, std::move(held));
  swap.release();
}

void Updates::finish_late_install(const std::optional<Status>& installed, Held held) {
  const bool ok = installed && installed->ok();
  log_event("update_install", {{"outcome", ok ? "installed_late" : "failed_late"}});
  if (!ok) return;
  {
    MutexLock lock(mutex_);
    if (launch_ != RestartLaunch::none || held_) return;
    install_late_ = false;
    phase_ = UpdatePhase::ready;
    version_ = held.manifest.version;
    error_.reset();
    held.bytes.reset();
    held_ = std::move(held);
  }
  if (options_.announce) options_.announce(waiting_version());
  if (auto* runtime = AsyncRuntime::current()) start_waiter(runtime->executor());
}

Task<Updates::TaskResult> Updates::run_update_task(std::optional<std::string> floor) {
  const auto deadline = std::chrono::steady_clock::now() + options_.task_bound;
  const char* step = "check";
  // A step that failed because the task's bound was reached ends the task as stalled there.
  const auto stalled = [&]() -> std::optional<TaskResult> {
    if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
    log_event("update_check", {{"outcome", "stalled"}, {"step", step}});
    return TaskResult{Found::failure, std::nullopt, kUpdateUnfinished};
  };

  auto found = co_await look_at_feed(floor, deadline);
  if (!found.ok()) {
    if (auto late = stalled()) co_return std::move(*late);
    co_return TaskResult{Found::failure, std::nullopt, found.message()};
  }
  if (!*found) co_return TaskResult{};
  ReleaseManifest manifest = std::move(**found);
  {
    MutexLock lock(mutex_);
    if (!held_) {
      phase_ = UpdatePhase::downloading;
      version_ = manifest.version;
    }
  }
  step = "download";
  UpdateDownload download{manifest.version, manifest.url, manifest.signature};
  UpdateDownloadOptions download_options;
  download_options.public_key = options_.sources.public_key;
  download_options.limit = within(download_options.limit, deadline);
  download_options.task_deadline = deadline;
  // A client that cannot be made fails the download as any other failure does, its events written.
  auto made = client();
  std::shared_ptr<HttpClient> fetcher = made.ok() ? *made : nullptr;
  // Without a data folder there is nowhere to keep a partial file: the archive is fetched whole.
  Result<std::string> bytes = Error{kUpdateDownloadFailed};
  if (options_.data_folder) {
    bytes = co_await download_update_resumable(fetcher, *options_.data_folder / "updates", download,
                                               std::move(download_options));
  } else {
    bytes = co_await download_update_in_memory(fetcher, download, std::move(download_options));
  }
  if (!bytes.ok()) {
    if (auto late = stalled()) co_return std::move(*late);
    co_return TaskResult{Found::failure, std::nullopt, bytes.message()};
  }

  Held held{manifest, std::move(*bytes)};
  if (!options_.copy_folder) {
    log_event("update_install", {{"outcome", "bundle_unknown"}});
    co_return TaskResult{Found::update, std::move(held), ""};
  }
  if (!run_blocking([&] { return can_write_beside(*options_.copy_folder); })) {
    co_return TaskResult{Found::update, std::move(held), ""};
  }
  step = "swap_wait";
  std::optional<AsyncMutex::Guard> swap = update_lock_.try_lock();
  const auto executor = co_await asio::this_coro::executor;
  for (int waited = 0; !swap && waited < 120 && std::chrono::steady_clock::now() < deadline; ++waited) {
    asio::steady_timer timer(executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    swap = update_lock_.try_lock();
  }
  if (!swap) {
    if (auto late = stalled()) co_return std::move(*late);
    log_event("update_install", {{"outcome", "swap_busy"}});
    co_return TaskResult{Found::failure, std::nullopt, kUpdateUnfinished};
  }
  step = "install";
  bool restarting = false;
  {
    MutexLock lock(mutex_);
    restarting = launch_ != RestartLaunch::none;
  }
  if (restarting) co_return TaskResult{};

  // The install runs to its end on a worker whatever happens here; the task waits for it only so
  // long, then leaves its result to the late-install watcher.
  auto run = std::make_shared<InstallRun>();
  UpdateBundle bundle{manifest.version, std::move(*held.bytes), manifest.signature};
  held.bytes.reset();
  asio::co_spawn(executor, run_install(run, std::move(*swap), std::move(bundle), held), asio::detached);
  const auto wait = within(options_.install_wait, deadline);
  (void)co_await run->done.wait_open(wait);
  std::optional<std::optional<Status>> outcome;
  {
    MutexLock lock(run->mutex);
    if (run->finished) outcome = run->installed;
    else run->abandoned = true;
  }
  if (!outcome) {
    {
      MutexLock lock(mutex_);
      install_late_ = true;
    }
    if (auto late = stalled()) co_return std::move(*late);
    log_event("update_install", {{"outcome", "timeout"}});
    co_return TaskResult{Found::failure, std::nullopt, kUpdateUnfinished};
  }
  if (!*outcome) {
    log_event("update_install", {{"outcome", "panicked"}});
    co_return TaskResult{Found::failure, std::nullopt, kInstallFailed};
  }
  if (!(*outcome)->ok()) {
    log_event("update_install", {{"outcome", "failed"}});
    co_return TaskResult{Found::failure, std::nullopt, kInstallFailed};
  }
  log_event("update_install", {{"outcome", "installed"}});
  co_return TaskResult{Found::update, std::move(held), ""};
}

void Updates::finish_check(bool rechecking, TaskResult result) {
  std::string word;
  bool changed = false;
  {
    MutexLock lock(mutex_);
    checked_at_ = clock().unix_now_secs();
    if (!rechecking) {
      if (result.found == Found::failure) {
        phase_ = UpdatePhase::failed;
        version_.reset();
        error_ = result.message;
        word = failure_word(result.message);
      } else if (result.found == Found::nothing) {
        phase_ = UpdatePhase::idle;
        version_.reset();
        error_.reset();
        word = "current";
      } else {
        phase_ = UpdatePhase::ready;
        version_ = result.held->manifest.version;
        error_.reset();
        held_ = std::move(result.held);
        changed = true;
        word = "ready";
      }
    } else {
      if (result.found == Found::nothing) {
        word = "current";
      } else if (result.found == Found::failure) {
        word = failure_word(result.message);
        if (result.message == kInstallFailed || result.message == kUpdateUnfinished) {
          held_.reset();
          version_.reset();
          phase_ = UpdatePhase::failed;
          error_ = result.message;
          changed = true;
        }
      } else if (launch_ != RestartLaunch::none) {
        word = "deferred";
      } else {
        phase_ = UpdatePhase::ready;
        version_ = result.held->manifest.version;
        held_ = std::move(result.held);
        changed = true;
        word = "replaced";
      }
    }
    // "current" is written once while it repeats.
    if (word == "current" && announced_ == word) word.clear();
    if (word == "current") announced_ = word;
    else if (!word.empty()) announced_.reset();
  }
  if (!word.empty()) {
    if (rechecking) {
      log_event("update_check", {{"outcome", word}, {"waiting", "yes"}});
    } else {
      log_event("update_check", {{"outcome", word}});
    }
  }
  if (changed && options_.announce) options_.announce(waiting_version());
}

Task<void> Updates::check(bool forced) {
  if (options_.unavailable) co_return;
  if (std::optional<json::Value> owner = co_await owner_record(false)) {
    std::optional<std::string> word;
    if (const json::Value* unanswered = owner->is_object() ? owner->find("unanswered") : nullptr; unanswered) {
      word = "owner_unanswered";
    } else if (owner->is_object()) {
      const json::Value* same = owner->find("same_copy");
      const json::Value* updates = owner->find("updates_copy");
      if (same && same->is_bool() && same->as_bool() && updates && updates->is_bool() && updates->as_bool()) {
        word = "owner_updates";
      }
    }
    if (word) {
      bool tell = false;
      {
        MutexLock lock(mutex_);
        tell = announced_ != *word;
        announced_ = *word;
      }
      if (tell) log_event("update_check", {{"outcome", *word}});
      co_return;
    }
  }
  if (!forced && !auto_update_enabled()) {
    {
      MutexLock lock(mutex_);
      if (held_ || check_in_flight_ || install_late_ || launch_ != RestartLaunch::none) co_return;
    }
    auto found = co_await look_at_feed(std::nullopt, std::chrono::steady_clock::time_point::max());
    std::string word;
    std::optional<std::string> notice;
    {
      MutexLock lock(mutex_);
      checked_at_ = clock().unix_now_secs();
      if (!found.ok()) {
        phase_ = UpdatePhase::failed;
        version_.reset();
        error_ = found.message();
        word = failure_word(*error_);
      } else if (!*found) {
        phase_ = UpdatePhase::idle;
        version_.reset();
        error_.reset();
        word = "current";
      } else {
        phase_ = UpdatePhase::available;
        version_ = (*found)->version;
        error_.reset();
        word = "available";
        if (noticed_available_ != version_) notice = noticed_available_ = version_;
      }
      // "current" and "available" are written only when they differ from the last word; a failure
      // is always written and is then the last word.
      const bool repeat = (word == "current" || word == "available") && announced_ == word;
      announced_ = word;
      if (repeat) word.clear();
    }
    if (!word.empty()) log_event("update_check", {{"outcome", word}});
    if (notice && options_.notice_available) options_.notice_available(*notice);
    co_return;
  }

  std::optional<std::string> floor;
  bool rechecking = false;
  {
    MutexLock lock(mutex_);
    if (check_in_flight_ || rechecking_ || install_late_ || launch_ != RestartLaunch::none) co_return;
    check_in_flight_ = true;
    if (held_) {
      floor = held_->manifest.version;
      rechecking_ = rechecking = true;
    } else {
      phase_ = UpdatePhase::checking;
      error_.reset();
    }
  }
  InFlightGuard guard{[this] {
    MutexLock lock(mutex_);
    check_in_flight_ = false;
    rechecking_ = false;
    if (!held_ && (phase_ == UpdatePhase::checking || phase_ == UpdatePhase::downloading)) {
      phase_ = UpdatePhase::failed;
      version_.reset();
      error_ = kUpdateCheckFailed;
    }
  }};
  TaskResult result = co_await run_update_task(floor);
  const bool ready = result.found == Found::update;
  finish_check(rechecking, std::move(result));
  if (ready) start_waiter(co_await asio::this_coro::executor);
}

Task<Result<json::Value>> Updates::check_for_updates() {
  if (options_.package_copy) {
    co_await check_package();
    co_return co_await status_with_owner();
  }
  if (options_.unavailable) co_return Error{options_.unavailable->reason};
  co_await check(true);
  co_return co_await status_with_owner();
}

Task<void> Updates::check_package() {
  if (!options_.package_copy) co_return;
  std::optional<json::Value> answer;
  const PackageCopy& started = *options_.package_copy;
  const std::optional<PackageCopy> now = run_blocking([&] { return package_copy_stamp(started.program); });
  if (now && !now->same_stamp(started)) {
    answer = deb_installed_answer(options_.current);
  } else {
    auto body = co_await read_manifest_body(std::chrono::steady_clock::time_point::max());
    answer = body.ok() ? deb_package_answer(options_.current, *body, options_.sources.files_base,
                                            options_.sources.package)
                       : deb_failed_answer(options_.current);
  }
  bool tell = false;
  {
    MutexLock lock(mutex_);
    checked_at_ = std::max<int64_t>(0, clock().unix_now_secs());
    const json::Value* action = answer->find("action");
    const json::Value* latest = answer->find("latest");
    if (action && action->as_string() == "available" && latest && announced_package_ != latest->as_string()) {
      announced_package_ = latest->as_string();
      tell = true;
    }
    package_answer_ = std::move(answer);
  }
  if (tell) log_event("update_waiting", {{"reason", "deb"}});
}

Task<void> Updates::loop() {
  if (options_.package_copy) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::chrono::seconds wait(90);; wait = std::chrono::seconds(300)) {
      asio::steady_timer timer(executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
      co_await check_package();
    }
  }
  if (options_.unavailable) co_return;
  std::chrono::seconds wait(90);
  for (;;) {
    (void)co_await wake_.wait_open(wait);
    wake_.close();
    co_await check(false);
    wait = std::chrono::seconds(300);
  }
}

}  // namespace lanternwick
