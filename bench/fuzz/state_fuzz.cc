// libFuzzer target: the state files the service reads at start and on each pass. The first byte
// picks the file; the rest becomes that file in an empty data folder, and its reader reads it.
// A file the reader refuses stays as it was. Where the file has a writer, what the reader took is
// written back and read again, and the second writing gives the same bytes as the first.
// The terminal hook's files ("shell-hook", "shell-hook.json", "shell/map.json") are also read as
// the hook panel's status reads them, and the hook's notice is recorded and cleared over the
// installer's memory: one that reads as empty is kept; the connection record "kestrelmoor.json"
// gives the status it reads; every MCP profile of "mcp-profiles.json" is a known one's list or
// names that pass the file's rules; "released-folders.json" answers as its peek does, and a new
// release is the last of its group.
// The records kept beside them are read as the service reads them and, where they have a writer,
// written back: "brindlepost-keys.json", "sign-in-split.json", "agents-settings.json",
// "claude-model.json" (which a set that keeps a recorded model leaves as it is),
// "continuity-plan.json" with the dry groups it gives, "keychain-too-large.json",
// "dispatch-refusals.json", "boot-resume.jsonl" with a boot's progress, "installation.json" (which
// the start never replaces once it is there), the lane floors (a floor read keeps its lanes known
// and their floors within the whole) and a sign-in folder's ".login.json". The continuity report
// reads "continuity.json" and "continuity.jsonl", and the token step's ceiling and the
// pay-per-token group's gate are read from "spend.json" (the gate's copy is the strict reading of
// the same bytes, and is read again only once the file changes). A record appended to "duty.jsonl" is read back last, after the records read before
// it; "launch-route.json" is read and saved back; a hook script found in the "shell" folder is
// left when it holds the script and otherwise replaced by it.
#include <algorithm>
#include <functional>
#include <vector>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/brindlepost_records.h"
#include "core/accounts/sign_in_split.h"
#include "core/agents/agent_settings.h"
#include "core/agents/claude_model.h"
#include "core/agents/mcp_profile.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/balancing_settings.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_report.h"
#include "core/continuity/continuity_scout.h"
#include "core/continuity/continuity_state.h"
#include "core/external/item_size.h"
#include "core/files/private_storage.h"
#include "core/files/shell_map_file.h"
#include "core/hub/hub_connection.h"
#include "core/limits/spend_file.h"
#include "core/tokens/token_gate.h"
#include "core/limits/token_step_rules.h"
#include "core/logins/sign_in_folders.h"
#include "core/log/digest_files.h"
#include "core/organizations/launch_route_table.h"
#include "core/organizations/released_folders.h"
#include "core/sessions/acted_on_sessions.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/boot_resume_log.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/lane_floors.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/limit_waits.h"
#include "core/sessions/parking_log.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/session_monitors.h"
#include "core/sessions/restart_waves.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_limit.h"
#include "core/sessions/start_queue.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_panel.h"
#include "core/shell/hook_scripts.h"
#include "core/shell/hook_state.h"
#include "core/shell/shell_homes.h"
#include "core/statistics/installation_record.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

// The gate's ceiling document of "spend.json": the strict reading of its bytes (none when they
// are not JSON), the same one again while the file stays as it is, and a ceiling for a group only
// from a document.
void check_group_ceiling(const fs::path& file, const std::string& bytes) {
  if (bytes.size() > 131'072) return;  // the gate reads at most 128 KiB
  CeilingCache cache;
  const std::shared_ptr<const json::Value> document = cache.document(file.string());
  const Result<json::Value> strict = json::read_strict(bytes);
  if ((document != nullptr) != strict.ok()) fuzz::fail("the gate read the spend file otherwise than its bytes", bytes);
  if (document == nullptr) return;
  if (cache.document(file.string()) != document) fuzz::fail("an unchanged spend file was read again");
  (void)ceiling_cents_for(*document, "tokens");
}


constexpr int64_t kNow = 1'767'000'000;
constexpr char kLaunchId[] = "l-0123456789ab";
constexpr char kWaveId[] = "w-0123456789ab";

// Reads the file in `folder` and, when the reader took something, writes it back: the bytes the
// writer left, or none when the reader refused the file (or, for readers that never fail, found
// nothing in it).
using Round = std::function<std::optional<std::string>(const fs::path& folder)>;

struct StateFile {
  const char* file;  // below the data folder
  Round round;
};

// A digest record as its writer gives it back: the total is always the sum of its operations.
template <class Record>
std::vector<Record> with_totals(std::vector<Record> records) {
  for (Record& record : records) record.total = sum_counts(record.ops);
  return records;
}

std::optional<std::string> written(const fs::path& file) {
  std::optional<std::string> bytes = fuzz::file_bytes(file);
  return bytes ? bytes : std::optional<std::string>("");
}

// Readers without a writer of their own: they read, and must leave the file alone.
Round read_only(std::function<void(const fs::path&)> read) {
  return [read](const fs::path& folder) -> std::optional<std::string> {
    read(folder);
    return std::nullopt;
  };
}

// The hook panel's status of the data folder, and one of its text members.
std::string status_word(const fs::path& folder, std::string_view key) {
  const json::Value status = shell_status_json(folder.string());
  const json::Value* word = status.find(key);
  return word != nullptr && word->is_string() ? word->as_string() : std::string();
}

std::optional<std::string> shell_hook_choice_round(const fs::path& folder) {
  const std::optional<bool> off = shell_hook_off(folder.string());
  if (status_word(folder, "choice") != (!off ? "default" : *off ? "off" : "on")) {
    fuzz::fail("the hook panel reads another choice than the choice file's");
  }
  if (!off) return std::nullopt;
  if (!write_shell_hook_flag(folder.string(), !*off).ok()) fuzz::fail("a hook choice read cannot be saved");
  return written(folder / kShellHookChoiceFile);
}

// The notice is set only beside a file the hook was written into, and cleared again; over a state
// that reads as empty (refused, or holding nothing) neither writes.
std::optional<std::string> shell_hook_state_round(const fs::path& folder) {
  const std::string data = folder.string();
  const ShellHookState state = read_shell_hook_state(data);
  (void)shell_status_json(data);
  const ShellHookNotice notice{"org-1", "pool-1"};
  record_shell_hook_notice(data, notice);
  ShellHookState expected = state;
  if (std::any_of(state.files.begin(), state.files.end(),
                  [](const ShellHookEntry& entry) { return entry.state == HookOutcome::written; })) {
    expected.notice_pending = notice;
  }
  if (!(read_shell_hook_state(data) == expected)) fuzz::fail("the recorded hook notice reads back otherwise");
  clear_shell_hook_notice(data);
  expected.notice_pending.reset();
  if (!(read_shell_hook_state(data) == expected)) fuzz::fail("the cleared hook notice reads back otherwise");
  if (state == ShellHookState{}) return std::nullopt;
  const std::string text = shell_hook_state_text(state);
  fuzz::put_file(folder / kShellHookStateFile, text);
  if (!(read_shell_hook_state(data) == state)) fuzz::fail("the hook state's text reads back otherwise", text);
  write_shell_hook_state(data, state);
  fuzz::expect_unchanged(folder / kShellHookStateFile, text, "an unchanged hook state was written again");
  return text;
}

std::optional<std::string> shell_map_round(const fs::path& folder) {
  const ShellMap map = read_shell_map(folder);
  const bool wants = map_wants_hooks(folder);
  (void)map_row_pools(folder, false);
  (void)map_row_pools(folder, true);
  (void)shell_env_line(folder, folder.string());
  if (status_word(folder, "map") != shell_map_word(map.outcome)) fuzz::fail("the hook panel reads another map outcome");
  if (map.outcome != ShellMapOutcome::ok) {
    if (!map.rows.empty() || wants) fuzz::fail("a map not read gave rows");
    return std::nullopt;
  }
  if (wants != std::any_of(map.rows.begin(), map.rows.end(), is_usable_shell_map_row)) {
    fuzz::fail("the map wants the hook otherwise than its usable rows say");
  }
  const std::string text = serialize_shell_map({1, map.rows});
  fuzz::put_file(folder / "shell" / "map.json", text);
  const ShellMap again = read_shell_map(folder);
  if (again.outcome != ShellMapOutcome::ok || again.rows != map.rows) fuzz::fail("the written map reads back otherwise", text);
  return text;
}

std::optional<std::string> hub_connection_round(const fs::path& folder) {
  auto link = read_hub_connection(folder);
  auto status = hub_connection_status(folder, "https://hub.example");
  if (link.ok() != status.ok()) fuzz::fail("the hub status reads otherwise than the connection record");
  if (!link.ok()) {
    if (link.message() != hub_message::kUnreadable) fuzz::fail("a refused hub connection gave another message", link.message());
    return std::nullopt;
  }
  if (!*link) fuzz::fail("a hub connection record present reads as none");
  const json::Value* connected = status->find("connected");
  if (connected == nullptr || !connected->is_bool() || !connected->as_bool()) fuzz::fail("a hub connection read is not connected");
  if (!write_hub_connection(folder, **link).ok()) fuzz::fail("a hub connection read cannot be written");
  auto again = read_hub_connection(folder);
  if (!again.ok() || !*again || !(**again == **link)) fuzz::fail("the written hub connection reads back otherwise");
  return written(hub_connection_path(folder));
}

bool mcp_server_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

void read_mcp_profiles(const fs::path& folder) {
  for (const char* profile : {"judge", "writer", "coder", "pm", "support", "lead"}) {
    auto wanted = mcp_profile_wanted(folder.string(), profile);
    if (!wanted.ok()) fuzz::fail("a known MCP profile was refused", profile);
    if (*wanted == *parse_mcp_profile(profile)) continue;
    if (wanted->size() > 64 || !std::all_of(wanted->begin(), wanted->end(), mcp_server_name)) {
      fuzz::fail("an MCP profile took a list the file's rules refuse", profile);
    }
  }
  if (mcp_profile_wanted(folder.string(), "fuzz").ok()) fuzz::fail("an unknown MCP profile was taken");
}

// One new release at `kNow`, beside a folder that is routed again to the group it left.
// A record appended to a copy of "duty.jsonl": read back last, after the newest of the records
// read before it, each as it was (compared in key order: the append writes a record it rewrites
// in that order).
void check_duty_append(const fs::path& folder, const std::vector<json::Value>& before) {
  const fs::path copy = fuzz::fresh_folder("duty-append");
  fs::copy_file(folder / "duty.jsonl", copy / "duty.jsonl");
  const json::Value record = json::Value::object({{"session", json::Value::string("s-1")},
                                                  {"at", json::Value::signed_integer(kNow)},
                                                  {"action", json::Value::string("dispatch_stop")}});
  duty_log_locked(copy, record);
  const std::vector<json::Value> after = read_duty_log(copy);
  if (after.empty() || json::write_value(after.back()) != json::write_value(sorted_record(record))) {
    fuzz::fail("an appended duty record is not read back last");
  }
  if (after.size() - 1 > before.size()) fuzz::fail("an append to the duty log made up records");
  const size_t kept = after.size() - 1;
  for (size_t i = 0; i < kept; ++i) {
    const std::string was = json::write_value(sorted_record(before[before.size() - kept + i]));
    if (json::write_value(sorted_record(after[i])) != was) fuzz::fail("an append to the duty log changed a record read before", was);
  }
}

std::optional<std::string> launch_routes_round(const fs::path& folder) {
  const LaunchRouteChoice choice = load_launch_routes(folder);
  if (!choice.all && choice.folders.empty()) return std::nullopt;
  if (!save_launch_routes(folder, choice).ok()) fuzz::fail("a launch route table read cannot be saved");
  if (!(load_launch_routes(folder) == choice)) fuzz::fail("the saved launch route table reads back otherwise");
  return written(folder / kLaunchRouteFile);
}

// The hook script found in the data folder is left when it holds the script, else replaced by it.
std::optional<std::string> hook_script_round(const fs::path& folder) {
  const std::optional<std::string> script = render_hook_script(HookShell::bash, "/usr/bin/lanternwick", folder.string());
  if (!script) fuzz::fail("no hook script for the scratch data folder");
  if (!place_hook_script(folder.string(), HookShell::bash, *script)) fuzz::fail("the hook script cannot be placed");
  fuzz::expect_unchanged(hook_script_path(folder.string(), HookShell::bash), *script, "a placed hook script is another");
  return script;
}

std::optional<std::string> released_folders_round(const fs::path& folder) {
  const std::vector<FolderRoute> routes = {{"/work/back", "pool-2"}, {"/work/moved", "pool-3"}};
  const PoolSalts salts = {{"pool-1", "salt-1"}};
  constexpr char kToken[] = "fuzz-token";
  const ReleasedCapabilities peeked = peek_released_folders(folder, {}, routes, kToken, salts, kNow);
  if (released_folders(folder, {}, routes, kToken, salts, kNow) != peeked) fuzz::fail("the released folders differ from their peek");
  const ReleasedCapabilities noted = released_folders(folder, {{"/work/fuzz", "pool-1"}}, routes, kToken, salts, kNow);
  auto group = noted.find("pool-1");
  const ReleasedCapability expected{folder_capability(kToken, "pool-1", salts, "/work/fuzz"), "default"};
  if (group == noted.end() || group->second.empty() || !(group->second.back() == expected)) {
    fuzz::fail("a new release is not the last of its group");
  }
  if (peek_released_folders(folder, {}, routes, kToken, salts, kNow) != noted) fuzz::fail("the recorded releases read back otherwise");
  return written(folder / kReleasedFoldersFile);
}

std::optional<std::string> brindlepost_round(const fs::path& folder) {
  auto records = read_brindlepost_records(folder.string());
  if (!records.ok()) {
    if (records.message() != kBrindlepostRecordsUnreadable) fuzz::fail("a refused key record gave another message");
    return std::nullopt;
  }
  const std::string text = brindlepost_records_json(*records);
  fuzz::put_file(folder / kBrindlepostRecordsFileName, text);
  auto again = read_brindlepost_records(folder.string());
  if (!again.ok() || *again != *records) fuzz::fail("the written key records read back otherwise", text);
  return text;
}

std::optional<std::string> agent_settings_round(const fs::path& folder) {
  auto settings = read_agent_settings(folder.string());
  if (!settings.ok()) return std::nullopt;
  if (!write_agent_settings(folder.string(), *settings).ok()) fuzz::fail("agent settings read cannot be written");
  auto again = read_agent_settings(folder.string());
  if (!again.ok() || !(*again == *settings)) fuzz::fail("the written agent settings read back otherwise");
  return written(folder / kAgentSettingsFileName);
}

// A set "if unset" keeps a recorded model and its file; a set of the recorded model writes it.
std::optional<std::string> claude_model_round(const fs::path& folder) {
  const std::optional<std::string> model = read_claude_model_file(folder.string());
  if (!model) return std::nullopt;
  const std::optional<std::string> before = fuzz::file_bytes(folder / "claude-model.json");
  auto kept = set_claude_model(folder.string(), "claude-fuzz", true);
  const json::Value* set = kept.ok() ? kept->find("set") : nullptr;
  if (set == nullptr || set->as_bool() || kept->find("model")->as_string() != *model) {
    fuzz::fail("a set if unset replaced a recorded model", *model);
  }
  fuzz::expect_unchanged(folder / "claude-model.json", *before, "a set if unset rewrote the model file");
  if (!set_claude_model(folder.string(), *model, false).ok()) fuzz::fail("a model read cannot be set", *model);
  if (read_claude_model_file(folder.string()) != model) fuzz::fail("the set model reads back otherwise", *model);
  return written(folder / "claude-model.json");
}

// The dry groups of a forecast of two groups, one with a ready account, at the plan's paces.
void read_continuity_plan_file(const fs::path& folder) {
  const std::map<std::string, double> plan = continuity::read_continuity_plan(folder);
  static const json::Value forecast = *json::read_strict(
      R"({"groups":[{"pool":"default","ready":1,"ready_lasts_until":1767003600},{"pool":"team","ready":0}],)"
      R"("accounts":[{"state":"ready","serves":["default"],"five_hour":{"remaining_percent":40}}]})");
  for (const continuity::DryGroup& dry : continuity::dry_groups(forecast, plan, {"team"}, kNow)) {
    if (dry.pool != "default" && dry.pool != "team") fuzz::fail("a dry group the forecast does not hold", dry.pool);
  }
}

std::optional<std::string> keychain_round(const fs::path& folder) {
  const std::vector<KeychainRefusal> records = read_keychain_too_large(folder);
  if (records.empty()) return std::nullopt;
  if (!write_keychain_too_large(folder, records).ok()) fuzz::fail("keychain refusals read cannot be written");
  if (read_keychain_too_large(folder) != records) fuzz::fail("the written keychain refusals read back otherwise");
  return written(folder / kKeychainTooLargeFile);
}

std::optional<std::string> dispatch_refusals_round(const fs::path& folder) {
  const DispatchRefusals record = load_dispatch_refusals(folder);
  (void)refusals_last_hour(folder, kNow);
  (void)refusal_status_view(folder);
  if (record == DispatchRefusals{}) return std::nullopt;
  save_dispatch_refusals(folder, record);
  if (!(load_dispatch_refusals(folder) == record)) fuzz::fail("the saved dispatch refusals read back otherwise");
  return written(folder / kDispatchRefusalsFile);
}

// Draws no randomness: the start must not make a new record over one that is there.
class NoRandom : public RandomSource {
 public:
  bool fill(std::span<uint8_t>) override { fuzz::fail("the installation record was made again"); }
};

void read_installation_file(const fs::path& folder) {
  auto record = read_installation(folder);
  (void)read_installation_id(folder);
  const ManualClock clock(kNow);
  NoRandom random;
  auto loaded = load_installation(folder, clock, random);
  if (loaded.ok() != record.ok()) fuzz::fail("the start reads the installation otherwise");
  if (loaded.ok() && (loaded->created || !*record || loaded->installation.id != (*record)->id)) {
    fuzz::fail("the start replaced the installation record");
  }
}

void read_lane_floors_file(const fs::path& folder) {
  const std::string path = (folder / "lane-floors.json").string();
  const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ORVANE_LANE_FLOORS") return path;
    return std::nullopt;
  };
  const LaneFloorsRead read = load_lane_floors(env);
  if (read.state != LaneFloorsRead::State::read) return;
  uint64_t floors = 0;
  for (const LaneFloor& floor : read.floors) {
    if (!is_known_lane(floor.lane)) fuzz::fail("a lane floor of an unknown lane", floor.lane);
    floors += floor.floor_percent;
  }
  if (floors > 100) fuzz::fail("lane floors past the whole");
}

constexpr char kLoginFolder[] = "logins/00000000-0000-4000-8000-0000000000bb";

std::optional<std::string> login_record_round(const fs::path& folder) {
  const fs::path login = folder / kLoginFolder;
  const std::optional<LoginRecord> record = read_login_record(login);
  if (!record) return std::nullopt;
  const std::string text = login_record_text(*record);
  fuzz::put_file(login / ".login.json", text);
  const std::optional<LoginRecord> again = read_login_record(login);
  if (!again || login_record_text(*again) != text) fuzz::fail("the written sign-in record reads back otherwise", text);
  return text;
}

const std::vector<StateFile>& state_files() {
  static const std::vector<StateFile> files = {
      {"capacity.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         auto limit = load_capacity(folder);
         (void)load_group_caps(folder);
         (void)load_enforce_agent_starts(folder);
         (void)load_last_change(folder);
         if (!limit.ok()) return std::nullopt;
         if (!save_capacity_keeping_last_change(folder, *limit).ok()) fuzz::fail("a session limit read cannot be saved");
         return written(folder / "capacity.json");
       }},
      {"start-queue.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         std::vector<Ticket> tickets = load_start_queue(folder);
         if (tickets.empty()) return std::nullopt;
         (void)queue_summary(tickets, kNow);
         save_start_queue(folder, tickets);
         return written(folder / "start-queue.json");
       }},
      {"parking.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         auto settings = load_parking_settings(folder);
         if (!settings.ok()) return std::nullopt;
         if (!save_parking_settings(folder, *settings).ok()) fuzz::fail("parking settings read cannot be saved");
         return written(folder / "parking.json");
       }},
      {"parking.jsonl", read_only([](const fs::path& folder) { (void)read_parking_log(folder); })},
      {"duty.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         auto settings = load_duty_settings(folder);
         if (!settings.ok()) return std::nullopt;
         if (!save_duty_settings(folder, *settings).ok()) fuzz::fail("duty settings read cannot be saved");
         return written(folder / "duty.json");
       }},
      {"duty.jsonl",
       read_only([](const fs::path& folder) {
         std::vector<json::Value> records = read_duty_log(folder);
         (void)last_outcome_for_session(records, records, kNow - 86'400);
         (void)action_records_json(records, kNow);
         check_duty_append(folder, records);
       })},
      {"spend.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         auto file = load_spend_file(folder);
         const std::string bytes = *fuzz::file_bytes(folder / "spend.json");
         (void)machine_ceiling_cents(bytes);
         check_group_ceiling(folder / "spend.json", bytes);
         if (!file.ok()) return std::nullopt;
         if (!write_spend_file(folder, *file).ok()) fuzz::fail("a spend file read cannot be written");
         auto again = load_spend_file(folder);
         if (!again.ok() || !same_spend_file(*again, *file)) fuzz::fail("the written spend file reads back otherwise");
         return written(folder / "spend.json");
       }},
      {"continuity.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         continuity::LoadedState loaded = continuity::load_continuity_file(folder);
         (void)continuity::continuity_command(folder, std::nullopt);
         if (loaded.unreadable || !fs::exists(folder / "continuity.json")) return std::nullopt;
         if (!continuity::save_continuity_state(folder, loaded.state).ok()) fuzz::fail("a continuity state read cannot be saved");
         continuity::LoadedState again = continuity::load_continuity_file(folder);
         if (again.unreadable || !(again.state == loaded.state)) fuzz::fail("the saved continuity state reads back otherwise");
         return written(folder / "continuity.json");
       }},
      {"continuity.jsonl", read_only([](const fs::path& folder) {
         (void)continuity::read_continuity_journal(folder);
         (void)continuity::continuity_command(folder, std::nullopt);
       })},
      {"balancing.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         auto settings = load_balancing_settings(folder);
         if (!settings.ok() || !fs::exists(folder / "balancing.json")) return std::nullopt;
         if (!save_balancing_settings(folder, *settings).ok()) fuzz::fail("balancing settings read cannot be saved");
         auto again = load_balancing_settings(folder);
         if (!again.ok() || !(*again == *settings)) fuzz::fail("the saved balancing settings read back otherwise");
         return written(folder / "balancing.json");
       }},
      {"balancing.jsonl", read_only([](const fs::path& folder) { (void)read_balancing_journal(folder); })},
      {"limit-waits.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         std::vector<LimitWait> waits = load_limit_waits(folder);
         if (waits.empty()) return std::nullopt;
         save_limit_waits(folder, waits);
         std::vector<LimitWait> again = load_limit_waits(folder);
         if (waits.size() <= kMostLimitWaits && again != waits) fuzz::fail("the saved limit waits read back otherwise");
         return written(folder / "limit-waits.json");
       }},
      {"recovery.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         MutexLock lock(recovery_lock());
         auto records = load_recovery(folder);
         (void)held_recovery_sessions(folder, kNow);
         if (!records.ok()) return std::nullopt;
         std::vector<std::string> pruned = prune_recovery(*records, kNow, std::nullopt);
         if (!write_recovery(folder, *records, kNow, pruned, std::nullopt).ok()) {
           fuzz::fail("recovery records read cannot be written");
         }
         return written(folder / "recovery.json");
       }},
      {"recovery-pruned.json", read_only([](const fs::path& folder) { (void)load_pruned_events(folder); })},
      {"boot-live.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         std::optional<BootLedger> ledger = read_boot_live(folder);
         (void)boot_resume_setting(folder);
         if (!ledger) return std::nullopt;
         save_boot_live(folder, *ledger);
         return written(folder / "boot-live.json");
       }},
      {"boot-resume.json", read_only([](const fs::path& folder) { (void)boot_resume_setting(folder); })},
      {"launches/l-0123456789ab.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         std::optional<json::Value> record = read_launch_record(folder, kLaunchId);
         (void)list_launch_records(folder, system_clock());
         if (!record) return std::nullopt;
         if (!write_launch_record(folder, kLaunchId, *record).ok()) fuzz::fail("a launch record read cannot be written");
         return written(launch_record_path(folder, kLaunchId));
       }},
      {"launches/by-workflow/nightly.json",
       read_only([](const fs::path& folder) { (void)read_workflow_launch(folder, "nightly"); })},
      {"dispatches.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         MutexLock lock(dispatch_records_lock());
         std::vector<DispatchRecord> records = read_dispatch_records(folder);
         if (records.empty()) return std::nullopt;
         write_dispatch_records(folder, records);
         if (read_dispatch_records(folder) != records) fuzz::fail("the written dispatch records read back otherwise");
         return written(dispatch_records_path(folder));
       }},
      {"restarts/w-0123456789ab.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         const fs::path file = restart_wave_path(folder, kWaveId);
         std::optional<RestartWave> wave = read_restart_wave(file);
         (void)restart_records(folder, kNow);
         (void)wave_sessions_in_motion(folder);
         if (!wave) return std::nullopt;
         if (!restart_wave_record(folder, *wave).ok()) return std::nullopt;
         const fs::path saved = restart_wave_path(folder, wave->id);
         std::optional<RestartWave> again = read_restart_wave(saved);
         if (!again || !(*again == *wave)) fuzz::fail("the written restart wave reads back otherwise");
         std::optional<std::string> bytes = written(saved);
         if (saved != file) fs::rename(saved, file);
         return bytes;
       }},
      {"digests/hourly-2026-01.jsonl",
       [](const fs::path& folder) -> std::optional<std::string> {
         const fs::path file = hourly_file(folder, "2026-01");
         std::vector<Hourly> records = read_hourly_lines(file);
         (void)read_hourly_month(folder, "2026-01");
         if (records.empty()) return std::nullopt;
         std::string text;
         for (const Hourly& record : records) text += hourly_json(record) + "\n";
         fuzz::put_file(file, text);
         if (read_hourly_lines(file) != with_totals(records)) fuzz::fail("the written hourly digest reads back otherwise", text);
         return text;
       }},
      {"digests/daily-2026-01.jsonl",
       [](const fs::path& folder) -> std::optional<std::string> {
         const fs::path file = daily_file(folder, "2026-01");
         std::vector<Daily> records = read_daily_lines(file);
         if (records.empty()) return std::nullopt;
         std::string text;
         for (const Daily& record : records) text += daily_json(record) + "\n";
         fuzz::put_file(file, text);
         if (read_daily_lines(file) != with_totals(records)) fuzz::fail("the written daily digest reads back otherwise", text);
         return text;
       }},
      {"digests/open.json",
       [](const fs::path& folder) -> std::optional<std::string> {
         std::vector<OpenHour> hours = read_open_hours(folder);
         if (hours.empty()) return std::nullopt;
         write_open_hours(folder, hours);
         if (read_open_hours(folder) != hours) fuzz::fail("the written open hours read back otherwise");
         return written(folder / "digests" / "open.json");
       }},
      // Written by the session monitor, another program; only read here, its times taken as given.
      {"monitors/s-1.json", read_only([](const fs::path& folder) {
         const SessionMonitor monitor = read_session_monitor(folder, "s-1");
         for (const int64_t now : {int64_t{0}, kNow}) (void)session_monitor_view(monitor, now);
       })},
      // The board pool's files, which the tool and the service both write under the pool's lock.
      {"board-pending.json", read_only([](const fs::path& folder) { (void)load_board_pending(folder, kNow); })},
      {"pool-refusals.json", read_only([](const fs::path& folder) { (void)load_pool_refusals(folder); })},
      {kShellHookChoiceFile, shell_hook_choice_round},
      {kShellHookStateFile, shell_hook_state_round},
      {"shell/map.json", shell_map_round},
      {kHubConnectionFile, hub_connection_round},
      {"mcp-profiles.json", read_only(read_mcp_profiles)},
      {kReleasedFoldersFile, released_folders_round},
      {kBrindlepostRecordsFileName, brindlepost_round},
      {kSignInSplitFile, read_only([](const fs::path& folder) { (void)read_sign_in_split(folder); })},
      {kAgentSettingsFileName, agent_settings_round},
      {"claude-model.json", claude_model_round},
      {continuity::kContinuityPlanFile, read_only(read_continuity_plan_file)},
      {kKeychainTooLargeFile, keychain_round},
      {kDispatchRefusalsFile, dispatch_refusals_round},
      {kBootResumeLogFile, read_only([](const fs::path& folder) {
         (void)boot_resume_progress(read_boot_resume_log(folder), kNow);
       })},
      {kInstallationFile, read_only(read_installation_file)},
      {"lane-floors.json", read_only(read_lane_floors_file)},
      {"logins/00000000-0000-4000-8000-0000000000bb/.login.json", login_record_round},
      {kLaunchRouteFile, launch_routes_round},
      {"shell/hook.bash", hook_script_round},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), state_files().size());
  if (!picked) return 0;
  const StateFile& state = state_files()[picked->reader];
  const fs::path folder = fuzz::fresh_folder("data");
  const fs::path file = folder / state.file;
  fuzz::put_file(file, picked->input);
  std::optional<std::string> first = state.round(folder);
  if (!first) {
    fuzz::expect_unchanged(file, picked->input, "a state file read or refused was changed");
    return 0;
  }
  std::optional<std::string> second = state.round(folder);
  if (!second) fuzz::fail("a state file as written is refused", *first);
  if (*second != *first) fuzz::fail("writing a state file again gives other bytes", *first);
  return 0;
}
