#include "core/external/external_sign_ins.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>

#include "base/guarded.h"
#include "base/path_components.h"
#include "core/external/sign_in_stamps.h"
#include "core/external/tool_files.h"
#include "core/files/data_folder.h"
#include "core/files/folder_paths.h"
#include "core/log/event_log.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using namespace external_message;

struct CacheEntry {
  std::optional<SignInReading> reading;
  std::optional<SourceStamp> stamp;
  int64_t next_read_at = 0;
  int64_t backoff = 0;
  std::string last_state;
};

Guarded<std::array<CacheEntry, 2>>& source_cache() {
  static Guarded<std::array<CacheEntry, 2>> cache;
  return cache;
}

std::atomic<bool> claude_signed_out{false};

struct IdentityCache {
  std::string path;
  StampEntry status;
  std::optional<ExternalIdentity> identity;
  bool filled = false;
};

Guarded<IdentityCache>& identity_cache() {
  static Guarded<IdentityCache> cache;
  return cache;
}

size_t slot(Provider p) { return p == Provider::claude ? 0 : 1; }
const char* provider_word(Provider p) { return p == Provider::claude ? "claude" : "codex"; }

bool is_absence(const std::string& message) { return message.size() > 10 && message.compare(0, 11, "No current ") == 0; }

// Logs the state when it changed; keeps the signed-out flag of Claude Code.
void note_state(Provider p, CacheEntry& entry, const std::string& state) {
  if (p == Provider::claude) claude_signed_out.store(state == "absent");
  if (state == entry.last_state) return;
  entry.last_state = state;
  log_event("credential_source", {{"provider", provider_word(p)}, {"state", state}});
}

std::string state_of(const SignInReading& reading) {
  if (reading.ok()) return "available";
  return is_absence(reading.error().message) ? "absent" : "refused";
}

SignInReading read_own(Provider p, const ExternalSignInSettings& settings, const Result<SourceLocation>& location) {
  if (!location.ok()) return location.error();
  if (settings.data_dir && path_within_folder(location->tool_folder, *settings.data_dir)) {
    return Error{activation_message::kInsideDataFolder};
  }
  return read_tool_sign_in(p, *location);
}

void store_source_reading(CacheEntry& entry, const StampResult& before, const StampResult& after, int64_t started,
                          SignInReading reading) {
  entry.reading = std::move(reading);
  const bool keep = before.stamp && after.stamp && same_stamps(before.stamp->entries, after.stamp->entries) &&
                    before.stamp->newest_change < started;
  entry.stamp = keep ? before.stamp : std::nullopt;
}

SignInReading cached_read(Provider p, const ExternalSignInSettings& settings) {
  auto cache = source_cache().lock();
  CacheEntry& entry = (*cache)[slot(p)];
  const int64_t now = settings.clock->unix_now_secs();
  if (now < entry.next_read_at && entry.reading) return *entry.reading;
  const Result<SourceLocation> location = own_source_location(p, settings.data_dir, settings.env);
  const StampResult stamp = location.ok() ? source_stamp(p, *location) : StampResult{};
  if (!stamp.stamp) {
    const bool locked = stamp.failure == StampFailure::locked;
    entry.backoff = std::clamp<int64_t>(entry.backoff * 2, 60, 1800);
    entry.next_read_at = now + entry.backoff;
    entry.stamp.reset();
    entry.reading = SignInReading(Error{locked ? kKeychainLocked : kUnavailable});
    note_state(p, entry, locked ? "locked" : "unavailable");
    return *entry.reading;
  }
  entry.backoff = 0;
  entry.next_read_at = 0;
  if (entry.stamp && entry.reading && same_stamps(entry.stamp->entries, stamp.stamp->entries)) return *entry.reading;
  SignInReading reading = read_own(p, settings, location);
  const StampResult after = location.ok() ? source_stamp(p, *location) : StampResult{};
  const std::string state = state_of(reading);
  store_source_reading(entry, stamp, after, now, reading);
  note_state(p, entry, state);
  return reading;
}

// Held for the whole read, as the cached read holds it: a cached read never stores an older
// reading over this one, nor reads the source while it changes under this read.
SignInReading fresh_read(Provider p, const ExternalSignInSettings& settings) {
  auto cache = source_cache().lock();
  const int64_t now = settings.clock->unix_now_secs();
  const Result<SourceLocation> location = own_source_location(p, settings.data_dir, settings.env);
  const StampResult before = location.ok() ? source_stamp(p, *location) : StampResult{};
  SignInReading reading = read_own(p, settings, location);
  const StampResult after = location.ok() ? source_stamp(p, *location) : StampResult{};
  CacheEntry& entry = (*cache)[slot(p)];
  entry.backoff = 0;
  entry.next_read_at = 0;
  const std::string state = state_of(reading);
  store_source_reading(entry, before, after, now, reading);
  note_state(p, entry, state);
  return reading;
}

// The tool's folder as agent launches name it: the variable when set, not empty and not inside
// the default data folder, else the default folder in the home folder.
std::optional<std::string> tool_folder(Provider p, const ExternalSignInSettings& settings) {
  const std::optional<std::string> own = own_homes_data_dir(settings.env);
  const std::optional<std::filesystem::path> data_dir =
      own ? std::optional<std::filesystem::path>(*own) : std::nullopt;
  if (auto configured = config_folder_from_env(p == Provider::claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME", settings.env,
                                               data_dir)) {
    return configured->string();
  }
  std::optional<std::filesystem::path> home = platform::home_folder([&](const char* name) { return settings.env(name); });
  if (!home) return std::nullopt;
  return join_path(home->string(), p == Provider::claude ? ".claude" : ".codex");
}

std::optional<std::string> credential_stamp(const ExternalSignInSettings& settings) {
  auto location = own_source_location(Provider::claude, settings.data_dir, settings.env);
  if (!location.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> st = platform::file_status(join_path(location->tool_folder, ".credentials.json"));
  if (!st.ok()) return std::nullopt;
  return std::to_string(st->modified_ns) + ":" + std::to_string(st->size);
}

std::optional<ExternalIdentity> current_identity(Provider p, const ExternalSignInSettings& settings) {
  if (p != Provider::claude) return std::nullopt;
  auto location = own_source_location(Provider::claude, settings.data_dir, settings.env);
  if (!location.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> st = platform::link_status(location->settings_path);
  if (!st.ok()) return std::nullopt;
  StampEntry status;
  status.present = true;
  status.device = st->device;
  status.inode = st->inode;
  status.size = st->size;
  status.modified_ns = st->modified_ns;
  auto cache = identity_cache().lock();
  if (cache->filled && cache->path == location->settings_path && cache->status == status) return cache->identity;
  std::optional<ExternalIdentity> identity;
  if (auto bytes = read_tool_file(location->settings_path, kSettingsStampLimit); bytes.ok() && *bytes) {
    if (auto tree = parse_external_json(**bytes); tree.ok()) {
      if (auto found = settings_identity(*tree); found.ok()) identity = *found;
    }
  }
  *cache = IdentityCache{location->settings_path, status, identity, true};
  return identity;
}

std::vector<std::string> recent_transcripts(const ExternalSignInSettings& settings, int64_t now) {
  std::vector<std::pair<int64_t, std::string>> kept;
  std::optional<std::string> folder = tool_folder(Provider::claude, settings);
  if (!folder) return {};
  std::error_code ec;
  std::filesystem::directory_iterator projects(join_path(*folder, "projects"), ec);
  if (ec) return {};
  for (const auto& project : projects) {
    std::error_code inner;
    std::filesystem::directory_iterator files(project.path(), inner);
    if (inner) continue;
    for (const auto& file : files) {
      const std::string name = file.path().filename().string();
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
      platform::OsResult<platform::FileStatus> st = platform::link_status(file.path().string());
      if (!st.ok() || !st->is_regular() || st->modified_ns < 0) continue;
      const int64_t modified = st->modified_ns / 1'000'000'000;
      if (now - modified < 901) kept.emplace_back(modified, file.path().string());
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> paths;
  for (size_t i = 0; i < kept.size() && i < 64; ++i) paths.push_back(kept[i].second);
  return paths;
}

Result<SwapBackupReading> no_swap_profiles() { return Error{kSwapProfilesNotFound}; }

std::optional<std::string> home_of(const ExternalSignInSettings& settings) {
  auto home = platform::home_folder([&](const char* name) { return settings.env(name); });
  if (!home) return std::nullopt;
  return home->string();
}

}  // namespace

ClaudeCredentialTarget::ClaudeCredentialTarget(SourceLocation location, std::unique_ptr<ClaudeAccountLock> lock,
                                               std::function<void()> clear_cache)
    : location_(std::move(location)), lock_(std::move(lock)), clear_cache_(std::move(clear_cache)) {}

Result<std::optional<std::string>> ClaudeCredentialTarget::read() const {
  LW_RETURN_IF_ERROR(lock_->still_held());
  return read_claude_credential(location_);
}

Status ClaudeCredentialTarget::write(const std::string& bytes) const {
  LW_RETURN_IF_ERROR(lock_->still_held());
  Status written = write_external_file(join_path(location_.tool_folder, ".credentials.json"), bytes);
  if (clear_cache_) clear_cache_();
  LW_RETURN_IF_ERROR(written);
  return lock_->still_held();
}

void clear_native_sign_in_cache() {
  auto cache = source_cache().lock();
  for (CacheEntry& entry : *cache) {
    entry.reading.reset();
    entry.stamp.reset();
    entry.next_read_at = 0;
    entry.backoff = 0;
  }
}

std::optional<std::string> own_homes_data_dir(const EnvReader& env) {
  const Result<std::filesystem::path> folder = default_data_dir(env);
  if (!folder.ok()) return std::nullopt;
  return folder->string();
}

ExternalSignInServices working_external_sign_ins(ExternalSignInSettings settings) {
  auto s = std::make_shared<const ExternalSignInSettings>(std::move(settings));
  ExternalSignInServices t;
  t.read_current_sign_in = [s](Provider p) { return cached_read(p, *s); };
  t.activate_claude_profile = [s](const Credential& target, const ExternalIdentity& identity,
                                  const std::optional<ExternalIdentity>& expected, const SaveOutgoing& save) {
    ActivationContext context{s->data_dir, s->env, s->timing, [] { clear_native_sign_in_cache(); }};
    return activate_claude_profile(context, target, identity, expected, save);
  };
  t.open_claude_credential = [s]() -> Result<std::unique_ptr<ClaudeCredentialTarget>> {
    LW_ASSIGN_OR_RETURN(SourceLocation location, own_source_location(Provider::claude, s->data_dir, s->env));
    LW_RETURN_IF_ERROR(check_path_components(location.tool_folder));
    if (s->data_dir && path_within_folder(location.tool_folder, *s->data_dir)) {
      return Error{activation_message::kInsideDataFolder};
    }
    LW_ASSIGN_OR_RETURN(std::unique_ptr<ClaudeAccountLock> lock, claude_account_lock(location, false, s->timing));
    return std::make_unique<ClaudeCredentialTarget>(std::move(location), std::move(lock),
                                                    [] { clear_native_sign_in_cache(); });
  };
  t.claude_credential_stamp = [s] { return credential_stamp(*s); };
  t.current_claude_identity = [s](Provider p) { return current_identity(p, *s); };
  t.read_claude_swap_backup = [s] { return read_claude_swap_backup(home_of(*s)); };
  t.claude_swap_status = [s] { return claude_swap_status(home_of(*s)); };
  t.claude_swap_backup_fingerprint = [s] { return claude_swap_backup_fingerprint(home_of(*s)); };
  t.recent_claude_transcripts = [s](int64_t now) { return recent_transcripts(*s, now); };
  t.codex_config_path = [s]() -> std::optional<std::string> {
    auto folder = tool_folder(Provider::codex, *s);
    if (!folder) return std::nullopt;
    return join_path(*folder, "config.toml");
  };
  t.tool_home_folder = [s](Provider p) { return tool_folder(p, *s); };
  t.mcp_servers = [s](Provider p) -> std::vector<std::string> {
    auto location = own_source_location(p, s->data_dir, s->env);
    if (!location.ok()) return {};
    return configured_mcp_servers(p, *location);
  };
  t.clear_native_sign_in_cache = [] { clear_native_sign_in_cache(); };
  t.claude_sign_in_absent = [] { return claude_signed_out.load(); };
  t.read_current_sign_in_fresh = [s](Provider p) { return fresh_read(p, *s); };
  return t;
}

ExternalSignInServices own_sign_in_off_external_sign_ins(ExternalSignInServices t) {
  t.read_current_sign_in = [](Provider) -> SignInReading { return Error{kOwnSignInOff}; };
  t.activate_claude_profile = [](const Credential&, const ExternalIdentity&, const std::optional<ExternalIdentity>&,
                                 const SaveOutgoing&) -> Status { return Error{kOwnSignInOff}; };
  t.open_claude_credential = []() -> Result<std::unique_ptr<ClaudeCredentialTarget>> { return Error{kOwnSignInOff}; };
  t.claude_credential_stamp = [] { return std::optional<std::string>(); };
  t.current_claude_identity = [](Provider) { return std::optional<ExternalIdentity>(); };
  t.read_claude_swap_backup = no_swap_profiles;
  t.claude_swap_status = [] { return SwapStatus{}; };
  t.claude_swap_backup_fingerprint = [] { return std::optional<SwapFingerprint>(); };
  t.clear_native_sign_in_cache = [] {};
  t.read_current_sign_in_fresh = nullptr;
  return t;
}

ExternalSignInServices unavailable_external_sign_ins() {
  ExternalSignInServices t;
  t.read_current_sign_in = [](Provider) -> SignInReading { return Error{kUnavailable}; };
  t.activate_claude_profile = [](const Credential&, const ExternalIdentity&, const std::optional<ExternalIdentity>&,
                                 const SaveOutgoing&) -> Status { return Error{activation_message::kCurrentUnavailable}; };
  t.open_claude_credential = []() -> Result<std::unique_ptr<ClaudeCredentialTarget>> { return Error{kUnavailable}; };
  t.claude_credential_stamp = [] { return std::optional<std::string>(); };
  t.current_claude_identity = [](Provider) { return std::optional<ExternalIdentity>(); };
  t.read_claude_swap_backup = no_swap_profiles;
  t.claude_swap_status = [] { return SwapStatus{}; };
  t.claude_swap_backup_fingerprint = [] { return std::optional<SwapFingerprint>(); };
  t.recent_claude_transcripts = [](int64_t) { return std::vector<std::string>(); };
  t.codex_config_path = [] { return std::optional<std::string>(); };
  t.tool_home_folder = [](Provider) { return std::optional<std::string>(); };
  t.mcp_servers = [](Provider) { return std::vector<std::string>(); };
  t.clear_native_sign_in_cache = [] {};
  t.claude_sign_in_absent = [] { return false; };
  return t;
}

}  // namespace lanternwick
