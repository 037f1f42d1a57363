// This computer's settings and reads: project list and save, capacity, forecast, analytics, onboard
// --status, machines trust, prove and reset-proofs, settings signer, export and import, feed set,
// inbox set and remove.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/group_words.h"
#include "cli/onboard_status.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"
#include "cli/text_members.h"
#include "cli/usage_answers.h"
#include "core/files/private_storage.h"
#include "core/remote/serve_proof.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/control/control_file.h"
#include "runtime/control/control_server.h"
#include "runtime/handlers/project_list.h"
#include "runtime/handlers/settings_bundle.h"

namespace lanternwick {
namespace {

const TextForm kCapacityForm{
    .fields = {{"sessions counted", "used"},
               {"session limit", "cap"},
               {"free", "free"},
               {"full", "at_capacity"},
               {"limit enforced", "enforce"},
               {"waiting to start", "waiting"},
               {"board sessions", "board_used"},
               {"board share", "board_share"},
               {"board free", "board_free"},
               {"disk free (GB)", "disk.free_gb"},
               {"observed", "observed_at", true}},
    .lists = {{.items = "groups",
               .columns = {{"GROUP", "group"}, {"USED", "used"}, {"LIMIT", "cap"}, {"FREE", "free"}, {"FULL", "at_capacity"}},
               .empty = "No group has a session limit."},
              {.items = "lanes", .columns = {{"SESSIONS", ""}}, .empty = "No sessions in any lane.", .key_header = "LANE"},
              {.items = "queue.lanes",
               .columns = {{"WAITING", "waiting"}, {"READY", "ready"}},
               .empty = "Nothing waits in the start queue.",
               .key_header = "QUEUED IN LANE"}}};

// A settings file into `settings_import`: its JSON is the operation's bundle. The running service
// takes control bodies up to its cap, so a larger file is refused here, before anything is sent,
// naming its size; without a service the operation runs here and takes a bundle of up to 1 MiB.
struct SettingsImportArgs {
  std::string file;
  std::optional<std::string> signer;
  bool apply = false;
  bool clone = false;
  std::vector<std::string> under;
};

// White space and indentation may make a file much larger than the bundle it holds.
constexpr uint64_t kSettingsFileLimit = uint64_t{64} << 20;

// A path the person gave, as a message shows it: whole, unless it looks like it holds a key.
std::string shown_path(const std::string& path) {
  return hidden_by_shape(path) ? "the path given (not shown: it looks like a key)" : path;
}

std::string past_settings_limit() {
  return " larger than a settings file may be (" + std::to_string(kSettingsFileLimit) + " bytes).";
}

// The settings: standard input for "/dev/stdin", else a regular file. A folder, a named pipe or a
// device is refused before it is opened, so nothing waits for a writer; a file past
// kSettingsFileLimit is refused by its size, and a read never holds more than one byte past it.
Result<std::string> read_settings_file(const std::string& path) {
  if (path == "/dev/stdin") {
    platform::OsResult<std::string> text = platform::read_up_to(0, kSettingsFileLimit + 1);
    if (!text.ok()) return Error{"The settings could not be read from standard input: " + text.error().text() + "."};
    if (text->size() > kSettingsFileLimit) return Error{"The settings on standard input are" + past_settings_limit()};
    return std::move(*text);
  }
  const std::string shown = shown_path(path);
  const auto unreadable = [&](platform::OsError error) {
    if (error.not_found()) return Error{"There is no settings file at " + shown + "."};
    return Error{"The settings file at " + shown + " could not be read: " + error.text() + "."};
  };
  platform::OsResult<platform::FileStatus> status = platform::file_status(path);
  if (!status.ok()) return unreadable(status.error());
  const Error not_regular{shown + " is not a regular file: give the settings file itself, or /dev/stdin with the "
                                 "settings on standard input."};
  const Error too_large{"The settings file at " + shown + " is" + past_settings_limit()};
  if (status->is_directory()) return Error{shown + " is a folder: give the settings file in it."};
  if (!status->is_regular()) return not_regular;
  if (status->size > kSettingsFileLimit) return too_large;
  // Non-blocking, and checked again once open: what is there now is what is read.
  platform::OsResult<UniqueFd> fd = platform::open_file(path, {.non_blocking = true});
  if (!fd.ok()) return unreadable(fd.error());
  platform::OsResult<platform::FileStatus> opened = platform::descriptor_status(fd->get());
  if (!opened.ok()) return unreadable(opened.error());
  if (!opened->is_regular()) return not_regular;
  platform::OsResult<std::string> text = platform::read_up_to(fd->get(), kSettingsFileLimit + 1);
  if (!text.ok()) return unreadable(text.error());
  if (text->size() > kSettingsFileLimit) return too_large;
  return std::move(*text);
}

int settings_import(const std::filesystem::path& dir, const SettingsImportArgs& args, const Output& out) {
  Result<std::string> text = read_settings_file(args.file);
  if (!text.ok()) return out.refuse(text.message());
  auto bundle = json::read_strict(*text);
  if (!bundle.ok()) return out.refuse(kNotSettingsFile);
  const size_t bundle_size = json::write_value(*bundle).size();
  json::Value::Members members = {{"operation", json::Value::string("settings_import")}, {"bundle", std::move(*bundle)}};
  if (args.signer) members.push_back({"signer", json::Value::string(*args.signer)});
  if (args.apply) members.push_back({"apply", json::Value::boolean(true)});
  if (args.clone) members.push_back({"clone", json::Value::boolean(true)});
  if (!args.under.empty()) {
    json::Value::Items under;
    for (const std::string& folder : args.under) under.push_back(json::Value::string(folder));
    members.push_back({"under", json::Value::array(std::move(under))});
  }
  auto operation = parse_operation(json::write_value(json::Value::object(std::move(members))));
  if (!operation.ok()) return out.refuse(operation.message());
  if (find_control_owner(dir.string()).kind == OwnerLookup::Kind::found) {
    std::string body;
    const size_t cap = ControlServerOptions{}.body_limit;
    if (!write_operation_json(*operation, body).ok() || body.size() > cap) {
      return out.refuse(std::string(kNotSettingsFile) + " At " + std::to_string(bundle_size) +
                        " bytes it is larger than the running Lanternwick takes (" + std::to_string(cap) + " bytes).");
    }
  }
  return run_operation_command(dir, std::move(*operation), out);
}

// `settings export`: this computer's settings bundle, signed on request, to standard output or into
// a file; the file is written whole or not at all, private to the person.
struct SettingsExportArgs {
  std::string file;
  bool sign = false;
  std::vector<std::string> pools;
};

int settings_export(const std::filesystem::path& dir, const SettingsExportArgs& args, const Output& out) {
  op::SettingsExport request{.sign = args.sign, .groups = args.pools};
  Result<json::Value> bundle = owner_or_here(dir, Operation(std::move(request)));
  if (!bundle.ok()) return out.refuse(bundle.message());
  const std::string text = json::write_value(*bundle) + "\n";
  if (args.file.empty()) {
    std::cout << text;
    return 0;
  }
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(args.file, error);
  if (error || !write_file_in_place(file.string(), text).ok()) {
    return out.refuse("The settings file could not be written: " + shown_path(args.file));
  }
  if (out.json) {
    std::cout << text;
    return 0;
  }
  const size_t groups = items_of(value_at(*bundle, "groups")).size();
  const json::Value* key = value_at(*bundle, "signature.key");
  std::cout << "Wrote the settings (" << groups << (groups == 1 ? " group, " : " groups, ")
            << (key != nullptr && key->is_string() ? "signed by " + key->as_string() : std::string("unsigned"))
            << ") to " << shown_path(file.string()) << ".\n";
  return 0;
}

// Why a check of the health summary found what it found, when it says; else why it could not
// tell its state.
std::string check_reason(const json::Value& check) {
  if (const json::Value* reason = value_at(check, "reason"); reason != nullptr && reason->is_string()) {
    return reason->as_string();
  }
  const json::Value* state = value_at(check, "state");
  const json::Value* id = value_at(check, "id");
  if (state == nullptr || !state->is_string() || state->as_string() != "unknown" || id == nullptr || !id->is_string()) {
    return "";
  }
  if (id->as_string() == "errors_today") return "errors are counted only while analytics are on";
  if (id->as_string() == "watchdog") return "the watchdog wrote no findings for 15 minutes";
  return "";
}

const TextForm kHealthForm{
    .fields = {{"state", "state"}, {"version", "version"}, {"at", "at", true}, {"damaged", "damaged_file"}, {"lock", "lock_file"}},
    .lists = {{.items = "checks",
               .columns = {{"CHECK", "id"},
                           {"AREA", "area"},
                           {"STATE", "state"},
                           {"COUNT", "count"},
                           {.header = "WHY", .path = "", .show = check_reason}},
               .empty = "No checks."}},
    .next = [](const json::Value& health) -> std::string {
      for (const json::Value& check : items_of(value_at(health, "checks"))) {
        const json::Value* command = value_at(check, "fix.command");
        if (command != nullptr && command->is_string()) return "fix " + member_text_at(check, "id") + ": " + command->as_string();
      }
      return "";
    }};

// A damaged memory of the other machines' proofs set aside, here in the tool: the memory is a file
// of the data folder that the service reads under its lock at each proof.
int reset_proofs(const Invocation& in) {
  Result<ServeNoncesReset> reset = reset_serve_nonces(in.dir, system_clock());
  if (!reset.ok()) return in.out.refuse(reset.message());
  const json::Value answer = json::Value::object({{"refused_until", json::Value::signed_integer(reset->refused_until)},
                                                  {"aside_file", json::Value::string(reset->aside)}});
  static const TextForm form{.sentence = [](const json::Value& done) {
    return "Set the damaged memory aside as " + member_text_at(done, "aside_file") +
           ". The fresh one refuses every proof of the other machines for ten minutes, until " +
           member_text_at(done, "refused_until") + ", so that none the old one took can be replayed.";
  }};
  return in.out.value(answer, &form);
}

const TextForm kAttentionForm{
    .fields = {{"items", "count"}},
    .lists = {{.items = "items",
               .columns = {{"REASON", "reason"},
                           {"LABEL", "label"},
                           {"SINCE", "since", true},
                           {"DETAIL", "detail"},
                           {"RUN", "action.command"}},
               .empty = "Nothing needs you."}}};

const TextForm kMachinesForm{.lists = {{.items = "machines", .empty = "No other machines."},
                                       {.items = "unplaced", .empty = "No unplaced accounts."}}};

const TextForm kTrustedKeysForm{
    .fields = {{"trusted keys", "machines.error"}},
    .lists = {{.items = "machines",
               .columns = {{"TRUSTED MACHINE", "machine"}, {"KEY", "public_key"}, {"PINNED", "pinned_at"}, {"BY", "by"}},
               .empty = "This computer trusts no machine's key yet."}}};

// The other machines as last read, and the keys this computer trusts; with --json the machines
// alone, as the operation answers them.
int show_machines(const Invocation& in, bool live) {
  Result<json::Value> machines = owner_or_here(in.dir, Operation(op::Machines{.live = live}));
  if (!machines.ok()) return in.out.refuse(machines.message());
  if (in.out.json) return in.out.value(*machines);
  Result<json::Value> keys = owner_or_here(in.dir, Operation(op::MachineKeys{}));
  if (!keys.ok()) return in.out.refuse(keys.message());
  in.out.value(*machines, &kMachinesForm);
  std::cout << "\n";
  return in.out.value(*keys, &kTrustedKeysForm);
}

// The key replaced is a machine's public key, as the one trusted now: it shows.
const TextForm kTrustForm{.fields = {{"machine", "machine"},
                                     {"public_key", "public_key"},
                                     {"replaced", "replaced", false, [](const json::Value& replaced) {
                                        return member_text("public_key", replaced);
                                      }}}};

const TextForm kSignerForm{.fields = {{"public_key", "public_key"}}, .sentence = [](const json::Value& signer) {
  const json::Value* key = value_at(signer, "public_key");
  const std::string text = key != nullptr && key->is_string() ? key->as_string() : "KEY";
  // The other machine names this one as its ssh reaches it; the host name is the usual such name.
  const std::string host = platform::host_name().value_or("this-computer");
  return "On the other machine, trust this one with: lanternwick machines trust " +
         shell_quote(host, ShellQuote::when_needed) + " " + shell_quote(text, ShellQuote::when_needed) +
         "\n(If that machine's ssh knows this one by another name, use that name instead.)";
}};

const TextForm kBackupsForm{.fields = {{"backups", "enabled"},
                                       {"folder", "directory"},
                                       {"last written", "last_written_at", true},
                                       {"last error", "last_error"},
                                       {"restored at start", "restored_at_start"}},
                            .lists = {{.items = "backups",
                                       .columns = {{"FILE", "file"},
                                                   {"WRITTEN", "created_at"},
                                                   {"ACCOUNTS", "accounts"},
                                                   {"MISSING", "missing"},
                                                   {"OPENS", "openable"},
                                                   {"OWN", "own"}},
                                       .empty = "No backups yet."}}};

const TextForm kQueueForm{
    .fields = {{"waiting", "waiting"}, {"ready", "ready"}, {"longest wait (s)", "longest_wait_seconds"}, {"at most", "max"}},
    .lists = {{.items = "lanes",
               .columns = {{"WAITING", "waiting"}, {"READY", "ready"}},
               .empty = "Nothing waits in the start queue.",
               .key_header = "LANE"}}};

const TextForm kProjectsForm{.lists = {{.items = "projects", .empty = "No groups."}}};

struct SettingArgs {
  op::Capacity capacity;
  uint32_t capacity_limit = 0, capacity_board = 0, capacity_group_limit = 0;
  bool capacity_enforce = false;
  CLI::Option *capacity_limit_opt = nullptr, *capacity_board_opt = nullptr, *capacity_group_limit_opt = nullptr,
              *capacity_enforce_opt = nullptr;
  int64_t statistics_days = 0;
  CLI::Option* statistics_days_opt = nullptr;
  bool analytics_enabled = false;
  CLI::Option* analytics_enabled_opt = nullptr;
  op::MachineTrust machine_trust;
  op::MachineProve machine_prove;
  SettingsImportArgs settings_import;
  SettingsExportArgs settings_export;
  bool onboard_status_flag = false, machines_live = false;
  std::string onboard_host;
  OnboardStatusRequest onboard_request;
};

struct FeedArgs {
  op::Feed feed;
  op::Layers layers;
  op::Change machines;
  std::string pool;
  bool on = false, machines_on = false;
  uint32_t priority = 0, ready = 0, lookahead = 0, grace = 0, runway = 0, lease = 0;
  std::vector<std::string> machine_priority, organizations;
  CLI::Option *pool_opt = nullptr, *on_opt = nullptr, *priority_opt = nullptr, *ready_opt = nullptr,
              *lookahead_opt = nullptr, *grace_opt = nullptr, *runway_opt = nullptr, *machines_on_opt = nullptr,
              *machine_priority_opt = nullptr, *lease_opt = nullptr;
  op::InboxSet inbox_set;
};

int feed_set(const FeedArgs& f, const Invocation& in) {
  op::Feed feed = f.feed;
  op::Layers layers = f.layers;
  op::Change machines = f.machines;
  if (f.pool_opt->count() > 0) feed.pool = f.pool;
  if (f.on_opt->count() > 0) feed.on = f.on;
  if (f.priority_opt->count() > 0) feed.priority = f.priority;
  if (f.ready_opt->count() > 0) feed.ready = f.ready;
  if (f.lookahead_opt->count() > 0) feed.lookahead_minutes = f.lookahead;
  if (f.grace_opt->count() > 0) feed.grace_minutes = f.grace;
  if (f.runway_opt->count() > 0) layers.runway_minutes = f.runway;
  if (f.machines_on_opt->count() > 0) machines.on = f.machines_on;
  if (f.machine_priority_opt->count() > 0) machines.priority = f.machine_priority;
  if (f.lease_opt->count() > 0) machines.lease_hours = f.lease;
  for (const std::string& pair : f.organizations) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return usage_error(in, "--organization takes NAME=ORGANIZATION, not \"" + pair + "\".");
    machines.organizations[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  if (!(layers == op::Layers{})) feed.layers = layers;
  if (!(machines == op::Change{})) feed.machine_feed = machines;
  return run_operation_command(in.dir, Operation(std::move(feed)), in.out);
}

void add_feed_and_inbox(CLI::App& app, CommandTable& table) {
  auto f = std::make_shared<FeedArgs>();
  auto* feed_cmd = app.add_subcommand("feed", "The feed of personal accounts to the groups that run short");
  auto* set = feed_cmd->add_subcommand("set", "Change the feed's settings (the feed operation)");
  f->pool_opt = set->add_option("--pool", f->pool, "The group whose feed changes");
  f->on_opt = set->add_option("--on", f->on, "Feed that group from the default group: true or false");
  f->priority_opt = set->add_option("--priority", f->priority, "The group's priority, 1 (highest) to 99");
  f->ready_opt = set->add_option("--ready", f->ready, "Ready accounts the feed keeps, 1 to 10");
  f->lookahead_opt = set->add_option("--lookahead-minutes", f->lookahead, "How far ahead it looks, 0 to 720");
  f->grace_opt = set->add_option("--grace-minutes", f->grace, "The coverage grace, 1 to 240");
  f->runway_opt = set->add_option("--runway-minutes", f->runway, "The runway, 0 to 720");
  set->add_option("--critical-add", f->feed.critical_add, "Groups to make critical");
  set->add_option("--critical-remove", f->feed.critical_remove, "Groups no longer critical");
  set->add_option("--track-add", f->layers.track_add, "Groups to make critical tracks");
  set->add_option("--track-remove", f->layers.track_remove, "Groups no longer critical tracks");
  set->add_option("--never-move-add", f->layers.never_move_add, "Accounts the feed never moves");
  set->add_option("--never-move-remove", f->layers.never_move_remove, "Accounts the feed may move again");
  set->add_option("--personal-serves-add", f->layers.personal_serves_add, "Organizations personal accounts may serve");
  set->add_option("--personal-serves-remove", f->layers.personal_serves_remove, "Organizations they no longer serve");
  f->machines_on_opt = set->add_option("--machine-feed-on", f->machines_on, "Feed other machines: true or false");
  set->add_option("--machine-add", f->machines.machine_add, "Machines the feed serves");
  set->add_option("--machine-remove", f->machines.machine_remove, "Machines it no longer serves");
  set->add_option("--never-add", f->machines.never_add, "Machines never served");
  set->add_option("--never-remove", f->machines.never_remove, "Machines taken off the never list");
  f->machine_priority_opt = set->add_option("--machine-priority", f->machine_priority, "Machines in priority order");
  set->add_option("--organization", f->organizations, "MACHINE:GROUP=ORGANIZATION for a fed machine's group; an empty id removes it");
  f->lease_opt = set->add_option("--lease-hours", f->lease, "The machine lease, 1 to 72 hours");
  set->add_option("--borrower-add", f->machines.borrower_add, "Keys of machines that may borrow");
  set->add_option("--borrower-remove", f->machines.borrower_remove, "Keys of machines that may no longer borrow");
  feed_cmd->require_subcommand(1);
  table.add(set, [f](const Invocation& in) { return feed_set(*f, in); });
  auto* inbox_cmd = app.add_subcommand("inbox", "The account inbox: the remote mail service whose mailboxes are checked");
  auto* inbox_set_cmd = inbox_cmd->add_subcommand(
      "set", "Save the inbox's origin and gateway client id; the secret is read from standard input");
  inbox_set_cmd->add_option("--origin", f->inbox_set.origin, "https://host[:port]")->required();
  inbox_set_cmd->add_option("--client-id", f->inbox_set.client_id, "The access gateway's client id")->required();
  table.add(inbox_set_cmd, [f](const Invocation& in) {
    op::InboxSet request = f->inbox_set;
    request.secret = read_stdin();
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  auto* inbox_remove_cmd = inbox_cmd->add_subcommand("remove", "Forget the inbox and delete its secret");
  table.add(inbox_remove_cmd,
            [](const Invocation& in) { return run_operation_command(in.dir, Operation(op::InboxRemove{}), in.out); });
  inbox_cmd->require_subcommand(1);
}

struct ProjectArgs {
  op::SaveProject save;
  std::string apply_dir, apply_provider, apply_pool, apply_account;
  bool apply_native = false, apply_global = false;
  op::ProjectEdit edit;
  std::string edit_name, edit_organization, edit_pool_option;
  CLI::Option *edit_name_opt = nullptr, *edit_organization_opt = nullptr;
  op::MoveRoot move;
  std::string move_from;
  CLI::Option* move_from_opt = nullptr;
  op::ProjectSuggest suggest;
  std::string switch_pool, switch_state, remove_pool;
};

Provider provider_word(const std::string& word) { return word == "codex" ? Provider::codex : Provider::claude; }

const TextForm kSavedGroupForm{
    .fields = {{"folders", "folders"}, {"folders gone", "dropped_missing"}},
    .sentence = [](const json::Value& group) {
      return "Saved the group " + member_text_at(group, "name") + "; its id is " + member_text_at(group, "pool") + ".";
    }};

// The folders of `group`, a group's record.
std::vector<std::string> group_folders(const json::Value& group) {
  std::vector<std::string> folders;
  for (const json::Value& folder : items_of(value_at(group, "folders"))) {
    if (folder.is_string()) folders.push_back(folder.as_string());
  }
  return folders;
}

// One sentence for each group of `snapshot` but `pool` that holds one of `folders`, in the
// store's order: "The group Web (id web) already holds /src/web.".
std::string folders_held_elsewhere(const std::string& pool, const std::vector<std::string>& folders,
                                   const json::Value& snapshot) {
  std::string text;
  for (const json::Value& group : items_of(value_at(snapshot, "projects"))) {
    if (member_text_at(group, "pool") == pool) continue;
    std::string held;
    for (const json::Value& folder : items_of(value_at(group, "folders"))) {
      if (!folder.is_string() || std::find(folders.begin(), folders.end(), folder.as_string()) == folders.end()) continue;
      held += (held.empty() ? "" : ", ") + folder.as_string();
    }
    if (held.empty()) continue;
    text += " The group " + member_text_at(group, "name") + " (id " + member_text_at(group, "pool") +
            ") already holds " + held + ".";
  }
  return text;
}

// The store's refusal of a new group, and for the person, when every group place is taken, what
// to do about it.
int refuse_group_save(const Invocation& in, const std::string& message) {
  if (in.out.json || message != "Invalid metadata bounds") return in.out.refuse(message);
  const std::string room = group_limit_line(in.dir, "", "save this group again");
  return in.out.refuse(room.empty() ? message : message + "\n" + room);
}

// Saves the group; the person's answer also names each other group that already holds one of
// its folders, which the save leaves as it is.
int save_group(const Invocation& in, const op::SaveProject& request) {
  Result<json::Value> saved = owner_or_here(in.dir, Operation(request));
  if (!saved.ok()) return refuse_group_save(in, saved.message());
  if (in.out.json) return in.out.value(*saved);
  Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{}));
  const std::string elsewhere =
      snapshot.ok() ? folders_held_elsewhere(member_text_at(*saved, "pool"), group_folders(*saved), *snapshot)
                    : std::string();
  TextForm form = kSavedGroupForm;
  form.sentence = [&](const json::Value& group) { return kSavedGroupForm.sentence(group) + elsewhere; };
  return in.out.value(*saved, &form);
}

// Changes a group. When it gains folders that another group already holds, which the change
// leaves as it is, the person's answer names that group after the group's record.
int edit_group(const Invocation& in, const op::ProjectEdit& request) {
  if (in.out.json || request.add_folders.empty()) return run_operation_command(in.dir, Operation(request), in.out);
  std::vector<std::string> before;
  if (Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{})); snapshot.ok()) {
    for (const json::Value& group : items_of(value_at(*snapshot, "projects"))) {
      if (member_text_at(group, "pool") == request.pool) before = group_folders(group);
    }
  }
  Result<json::Value> edited = owner_or_here(in.dir, Operation(request));
  if (!edited.ok()) return in.out.refuse(edited.message());
  std::vector<std::string> added = group_folders(*edited);
  std::erase_if(added, [&](const std::string& f) { return std::find(before.begin(), before.end(), f) != before.end(); });
  Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{}));
  const std::string elsewhere =
      snapshot.ok() && !added.empty() ? folders_held_elsewhere(request.pool, added, *snapshot) : std::string();
  const int code = in.out.value(*edited);
  if (!elsewhere.empty()) std::cout << elsewhere.substr(1) << "\n";
  return code;
}

// Switches a group on or off; the person's answer says what the group serves now and, for a
// group switched off, the command that turns it on again.
int switch_group(const Invocation& in, op::GroupSwitch request) {
  const std::string on_again = tool_words(in.dir) + " project switch " + request.pool + " on";
  const TextForm form{.sentence = [&](const json::Value& group) {
    const json::Value* off = value_at(group, "off");
    const std::string named = "The group " + member_text_at(group, "name") + " (id " + member_text_at(group, "pool");
    return off != nullptr && off->is_bool() && off->as_bool()
               ? named + ") is switched off: it serves no request until " + on_again + "."
               : named + ") is on: it serves requests.";
  }};
  return run_operation_command(in.dir, Operation(std::move(request)), in.out, &form);
}

const TextForm kRemovedGroupForm{.sentence = [](const json::Value& removed) {
  return "Removed the group " + member_text_at(removed, "name") + " (id " + member_text_at(removed, "removed") +
         "); its accounts are in the default group now.";
}};

void add_group_switch_and_removal(CLI::App& project_cmd, CommandTable& table, const std::shared_ptr<ProjectArgs>& p) {
  auto* switch_cmd = project_cmd.add_subcommand("switch", "Switch a group on, or off so that it serves no request");
  switch_cmd->add_option("pool", p->switch_pool, "The group's id (lanternwick projects)")->required();
  switch_cmd->add_option("state", p->switch_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  table.add(switch_cmd, [p](const Invocation& in) {
    return switch_group(in, op::GroupSwitch{p->switch_pool, p->switch_state == "on"});
  });
  auto* remove_cmd = project_cmd.add_subcommand(
      "remove", "Delete a group; its accounts move to the default group (refused while a spending ceiling guards it)");
  remove_cmd->add_option("pool", p->remove_pool, "The group's id (lanternwick projects)")->required();
  table.add(remove_cmd, [p](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::RemoveProject{p->remove_pool, op::Requester::cli}), in.out,
                                 &kRemovedGroupForm);
  });
}

void add_project_changes(CLI::App& project_cmd, CommandTable& table) {
  auto p = std::make_shared<ProjectArgs>();
  auto* save_cmd = project_cmd.add_subcommand("save", "Make a group of folders (save_project)");
  save_cmd->add_option("--name", p->save.name, "The group's name")->required();
  save_cmd->add_option("--folder", p->save.folders, "An absolute folder the group serves (repeatable)");
  table.add(save_cmd, [p](const Invocation& in) { return save_group(in, p->save); });
  auto* apply_cmd = project_cmd.add_subcommand(
      "apply", "Apply a folder's rule to a session there: a group's route, an account of its own, or the native sign-in");
  apply_cmd->add_option("--dir", p->apply_dir, "The folder the session works in")->required();
  apply_cmd->add_option("--provider", p->apply_provider, "claude or codex")->check(CLI::IsMember({"claude", "codex"}));
  auto* pool_opt = apply_cmd->add_option("--pool", p->apply_pool, "A managed session through this group's route");
  auto* account_opt = apply_cmd->add_option("--account", p->apply_account, "An isolated session of this account");
  auto* native_opt = apply_cmd->add_flag("--native", p->apply_native, "The provider's own sign-in on this computer");
  pool_opt->excludes(account_opt)->excludes(native_opt);
  account_opt->excludes(native_opt);
  apply_cmd->add_flag("--global", p->apply_global, "Apply it for every session of the folder, not only this one");
  table.add(apply_cmd, [p](const Invocation& in) {
    op::ApplyProject request{.path = p->apply_dir, .global = p->apply_global};
    const bool named = !p->apply_provider.empty();
    if (!p->apply_pool.empty() || !p->apply_account.empty()) {
      if (!named) return usage_error(in, "--pool and --account need --provider.");
    } else if (!p->apply_native) {
      return usage_error(in, "Give --pool, --account or --native.");
    }
    if (!p->apply_pool.empty()) {
      request.session.mode = op::ManagedSession{.provider = provider_word(p->apply_provider), .pool = p->apply_pool};
    } else if (!p->apply_account.empty()) {
      request.session.mode =
          op::IsolatedSession{.provider = provider_word(p->apply_provider), .account_id = p->apply_account};
    } else {
      op::NativeSession native;
      if (named) native.provider = provider_word(p->apply_provider);
      request.session.mode = native;
    }
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  auto* edit_cmd = project_cmd.add_subcommand("edit", "Change a group: its name, accounts, folders and organizations");
  // The group's id as the first word or as --pool, one of the two: neither is required alone.
  auto* pool_word = edit_cmd->add_option("pool", p->edit.pool, "The group's id (lanternwick projects), or give --pool");
  edit_cmd->add_option("--pool", p->edit_pool_option, "The group's id, in place of the pool word")->excludes(pool_word);
  p->edit_name_opt = edit_cmd->add_option("--name", p->edit_name, "The group's new name");
  edit_cmd->add_option("--add-account", p->edit.add_accounts, "An account the group takes (repeatable)");
  edit_cmd->add_option("--remove-account", p->edit.remove_accounts, "An account the group gives up (repeatable)");
  edit_cmd->add_option("--add-folder", p->edit.add_folders, "A folder the group serves (repeatable)");
  edit_cmd->add_option("--remove-folder", p->edit.remove_folders, "A folder it no longer serves (repeatable)");
  p->edit_organization_opt =
      edit_cmd->add_option("--organization", p->edit_organization, "The organization the group works for");
  edit_cmd->add_flag("--move-accounts", p->edit.move_accounts, "Move the accounts taken out of their groups");
  table.add(edit_cmd, [p](const Invocation& in) {
    op::ProjectEdit request = p->edit;
    if (!p->edit_pool_option.empty()) request.pool = p->edit_pool_option;
    if (request.pool.empty()) return usage_error(in, "Give the group's id: project edit POOL, or --pool POOL.");
    if (p->edit_name_opt->count() > 0) request.name = p->edit_name;
    if (p->edit_organization_opt->count() > 0) request.organization = p->edit_organization;
    return edit_group(in, request);
  });
  auto* move_cmd = project_cmd.add_subcommand("move-root", "Move a repository folder to another group");
  move_cmd->add_option("folder,--folder", p->move.folder, "The repository's folder")->required();
  move_cmd->add_option("--pool", p->move.pool, "The group it moves to")->required();
  p->move_from_opt = move_cmd->add_option("--from", p->move_from, "The group it leaves, when more than one holds it");
  move_cmd->add_flag("--also", p->move.also, "Keep it in the groups it is in, too");
  table.add(move_cmd, [p](const Invocation& in) {
    op::MoveRoot request = p->move;
    if (p->move_from_opt->count() > 0) request.from = p->move_from;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  auto* suggest_cmd = project_cmd.add_subcommand("suggest", "Suggest a group for a repository folder (another machine asks this)");
  suggest_cmd->add_option("--folder", p->suggest.folder, "The repository's folder")->required();
  table.add(suggest_cmd, [p](const Invocation& in) {
    return run_operation_command(in.dir, Operation(p->suggest), in.out);
  });
  add_group_switch_and_removal(project_cmd, table, p);
}

void add_reads(CLI::App& app, CommandTable& table, const std::shared_ptr<SettingArgs>& a) {
  auto* project_cmd = app.add_subcommand("project", "The groups of the store");
  auto* project_list_cmd =
      project_cmd->add_subcommand("list", "The store's groups with their repository roots, accounts and shared accounts");
  project_cmd->require_subcommand(1);
  const auto project_list = [](const Invocation& in) {
    Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{}));
    if (!snapshot.ok()) return in.out.refuse(snapshot.message());
    return in.out.value(project_list_answer(*snapshot), &kProjectsForm);
  };
  table.add(project_list_cmd, project_list);
  add_project_changes(*project_cmd, table);
  table.add(app.add_subcommand("projects", "The groups' ids and names, with their folders (as project list)"), project_list);
  auto* capacity_cmd = app.add_subcommand(
      "capacity", "How full this computer is, by group and lane; or set the session limit, the board share and a group's limit");
  op::Capacity& capacity = a->capacity;
  a->capacity_limit_opt = capacity_cmd->add_option("--limit", a->capacity_limit, "The session limit of this computer");
  auto* clear_opt = capacity_cmd->add_flag("--clear", capacity.clear, "Take the session limit away");
  a->capacity_board_opt =
      capacity_cmd->add_option("--board-share", a->capacity_board, "The board's share of the limit, in sessions");
  auto* board_default_opt =
      capacity_cmd->add_flag("--board-default", capacity.board_default, "The board's share back to its default");
  auto* group_opt = capacity_cmd->add_option("--group", capacity.group, "The group whose limit --group-limit sets");
  a->capacity_group_limit_opt =
      capacity_cmd->add_option("--group-limit", a->capacity_group_limit, "That group's session limit")->needs(group_opt);
  capacity_cmd->add_flag("--group-clear", capacity.group_clear, "Take that group's limit away")->needs(group_opt);
  a->capacity_enforce_opt =
      capacity_cmd->add_option("--enforce", a->capacity_enforce, "Refuse starts past the limits: true or false");
  capacity_cmd->add_option("--reason", capacity.reason, "Why the limit changes, kept with the change");
  clear_opt->excludes(a->capacity_limit_opt);
  board_default_opt->excludes(a->capacity_board_opt);
  auto* queue_cmd = capacity_cmd->add_subcommand("queue", "The start queue: the sessions waiting for room, by lane");
  capacity_cmd->require_subcommand(0, 1);
  table.add(capacity_cmd, [a](const Invocation& in) {
    op::Capacity request = a->capacity;
    if (a->capacity_limit_opt->count() > 0) request.cap = a->capacity_limit;
    if (a->capacity_board_opt->count() > 0) request.board = a->capacity_board;
    if (a->capacity_group_limit_opt->count() > 0) request.group_cap = a->capacity_group_limit;
    if (a->capacity_enforce_opt->count() > 0) request.enforce = a->capacity_enforce;
    if (request.group && !request.group_cap && !request.group_clear) {
      return usage_error(in, "--group goes with --group-limit N or --group-clear.");
    }
    const bool changes = request.cap || request.clear || request.board || request.board_default || request.group ||
                         request.enforce || request.reason;
    if (changes) request.by = "cli";
    return run_operation_command(in.dir, Operation(std::move(request)), in.out, &kCapacityForm);
  });
  table.add(queue_cmd, [](const Invocation& in) {
    Result<json::Value> answer = owner_or_here(in.dir, Operation(op::Capacity{}));
    if (!answer.ok()) return in.out.refuse(answer.message());
    const json::Value* queue = value_at(*answer, "queue");
    return in.out.value(queue == nullptr ? json::Value::object() : *queue, &kQueueForm);
  });
  const auto read = [&](const char* word, const char* about, Operation operation, const TextForm* form) {
    auto* cmd = app.add_subcommand(word, about);
    table.add(cmd, [operation = std::move(operation), form](const Invocation& in) {
      return run_operation_command(in.dir, operation, in.out, form);
    });
    return cmd;
  };
  read("health", "The health summary: each check of the service, the accounts and the sessions", Operation(op::Health{}),
       &kHealthForm);
  read("attention", "What needs you now: accounts, sessions and machines", Operation(op::Attention{}), &kAttentionForm);
  read("recovery", "The sessions a limit or a restart stopped, and how they continue", Operation(op::Recovery{}), nullptr);
  read("backups", "The backups of the account store and where they are written", Operation(op::Backups{}), &kBackupsForm);
  auto* statistics_cmd = app.add_subcommand("statistics", "The requests, tokens and limits of the last days");
  a->statistics_days_opt =
      statistics_cmd->add_option("--days", a->statistics_days, "How many days back (default 30)")->check(CLI::Range(1, 366));
  table.add(statistics_cmd, [a](const Invocation& in) {
    op::Statistics statistics;
    if (a->statistics_days_opt->count() > 0) statistics.days = a->statistics_days;
    return run_operation_command(in.dir, Operation(std::move(statistics)), in.out);
  });
  auto* analytics_cmd = app.add_subcommand("analytics", "Usage analytics: whether they are sent, or switch them on or off");
  a->analytics_enabled_opt =
      analytics_cmd->add_option("--enabled", a->analytics_enabled, "Send usage analytics: true or false");
  table.add(analytics_cmd, [a](const Invocation& in) {
    op::Analytics analytics;
    if (a->analytics_enabled_opt->count() > 0) analytics.enabled = a->analytics_enabled;
    return run_operation_command(in.dir, Operation(std::move(analytics)), in.out);
  });
  auto* onboard_cmd = app.add_subcommand("onboard", "What is still to be done before Lanternwick works here");
  onboard_cmd->add_flag("--status", a->onboard_status_flag, "Answer the onboarding steps (what bare onboard does)");
  onboard_cmd->add_option("--folder", a->onboard_request.folder, "The absolute folder the agent works in");
  onboard_cmd->add_option("--host", a->onboard_host, "The coding agent that asks: claude or codex")
      ->check(CLI::IsMember({"claude", "codex"}));
  table.add(onboard_cmd, [a](const Invocation& in) {
    OnboardStatusRequest request = a->onboard_request;
    request.host = a->onboard_host == "claude"  ? OnboardingHost::claude
                   : a->onboard_host == "codex" ? OnboardingHost::codex
                                                : OnboardingHost::none;
    const bool running = find_control_owner(in.dir.string()).kind == OwnerLookup::Kind::found;
    Result<json::Value> steps = onboard_status(in.dir, request, running,
                                               [&](Operation operation) { return owner_or_here(in.dir, std::move(operation)); });
    if (!steps.ok()) return in.out.refuse(steps.message());
    if (in.out.json) return in.out.value(*steps);
    std::cout << onboarding_text(*steps);
    return 0;
  });
  auto* forecast_cmd =
      app.add_subcommand("forecast", "How much usage room each account and group has left, and when it runs out");
  table.add(forecast_cmd, [](const Invocation& in) { return run_operation_command(in.dir, Operation(op::Forecast{}), in.out); });
}

void add_machines_and_settings(CLI::App& app, CommandTable& table, const std::shared_ptr<SettingArgs>& a) {
  auto* machines_cmd =
      app.add_subcommand("machines", "The other machines: their accounts and sessions, and the keys this computer trusts");
  auto* trust_cmd = machines_cmd->add_subcommand("trust", "Trust a machine's key (from lanternwick settings signer there)");
  trust_cmd->add_option("machine", a->machine_trust.machine, "The machine as ssh knows it")->required();
  trust_cmd->add_option("key", a->machine_trust.key, "The key that machine printed")->required();
  table.add(trust_cmd, [a](const Invocation& in) {
    return run_operation_command(in.dir, Operation(a->machine_trust), in.out, &kTrustForm);
  });
  auto* prove_cmd = machines_cmd->add_subcommand("prove", "Sign another machine's proof challenge");
  prove_cmd->add_option("--nonce", a->machine_prove.nonce, "The challenge: 64 hexadecimal characters")->required();
  table.add(prove_cmd, [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->machine_prove), in.out); });
  auto* reset_cmd = machines_cmd->add_subcommand(
      "reset-proofs", "Set a damaged memory of the other machines' proofs aside and start a fresh one (it refuses "
                      "every proof for ten minutes)");
  table.add(reset_cmd, reset_proofs);
  bool* live = &a->machines_live;
  machines_cmd->add_flag("--live", *live, "Ask each machine now instead of showing the last reads");
  machines_cmd->require_subcommand(0, 1);
  table.add(machines_cmd, [a](const Invocation& in) { return show_machines(in, a->machines_live); });
  auto* settings_cmd = app.add_subcommand("settings", "This computer's settings");
  auto* signer_cmd = settings_cmd->add_subcommand("signer", "The settings signing key's public half");
  table.add(signer_cmd,
            [](const Invocation& in) { return run_operation_command(in.dir, Operation(op::SettingsSigner{}), in.out, &kSignerForm); });
  auto* export_cmd =
      settings_cmd->add_subcommand("export", "Write this computer's settings file, for settings import on another one");
  SettingsExportArgs& exported = a->settings_export;
  export_cmd->add_option("file", exported.file, "The file to write (default: standard output)");
  export_cmd->add_flag("--sign", exported.sign, "Sign it with this computer's key (lanternwick settings signer)");
  export_cmd->add_option("--pool", exported.pools, "Only this group, by its id (repeatable; default: every group)");
  table.add(export_cmd, [a](const Invocation& in) { return settings_export(in.dir, a->settings_export, in.out); });
  auto* import_cmd = settings_cmd->add_subcommand("import", "Preview or apply a settings file");
  SettingsImportArgs& import = a->settings_import;
  import_cmd->add_option("file", import.file, "The settings file, or /dev/stdin")->required();
  import_cmd->add_option("--signer", import.signer, "Apply only when this key (lanternwick settings signer there) signed it");
  import_cmd->add_flag("--apply", import.apply, "Apply the settings, not only preview them");
  import_cmd->add_flag("--clone", import.clone, "Clone missing GitHub repositories under the first --under folder");
  import_cmd->add_option("--under", import.under, "A folder to look for the repositories in (repeatable)");
  table.add(import_cmd, [a](const Invocation& in) { return settings_import(in.dir, a->settings_import, in.out); });
  settings_cmd->require_subcommand(1);
}

}  // namespace

void add_setting_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<SettingArgs>();
  add_reads(app, table, a);
  add_machines_and_settings(app, table, a);
  add_feed_and_inbox(app, table);
}

}  // namespace lanternwick
