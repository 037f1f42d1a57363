#include "core/kimi/kimi_transfer.h"

#include <system_error>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/accounts/kimi_accounts.h"
#include "core/files/private_storage.h"
#include "core/kimi/kimi_usage.h"
#include "core/remote/machine_sightings.h"
#include "core/records/agent_key_records.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kFormat[] = "kimi-home/1";
constexpr size_t kPackageLimit = 61440;
constexpr std::string_view kCredentialsPrefix = "credentials/";
constexpr std::string_view kJsonSuffix = ".json";

Error not_movable() { return Error{kimi_message::kNotMovable, "not_movable"}; }
Error not_a_package() { return Error{kimi_message::kNotAPackage, "not_a_package"}; }

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// The member's file when the home has one: read whole as UTF-8, or the collection fails.
Result<std::optional<std::string>> optional_member(const fs::path& file) {
  if (!platform::link_status(file.string()).ok()) return std::optional<std::string>();
  const auto bytes = read_small_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return not_movable();
  return std::optional<std::string>(*bytes);
}

// Sorted members, so the compact text has its keys in byte order.
json::Value ordered(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

void drop_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

Status mark(AccountStore& store, const std::string& id, std::optional<KimiMoved> moved) {
  auto updated = update_kimi_account(store, id, moved);
  if (!updated.ok()) return updated.error();
  return {};
}

std::optional<std::vector<KimiListed>> list_remote(const SshRunner& run, const std::string& machine,
                                                   const RemoteTool& tool) {
  auto listed = run(ssh_args(machine, remote_command_line(tool, {"--json", "accounts", "list"})), std::nullopt);
  if (!listed.ok()) return std::nullopt;
  return parse_kimi_account_listing(*listed);
}

bool remove_remote(const SshRunner& run, const std::string& machine, const RemoteTool& tool,
                   const std::string& remote_id) {
  auto removed = run(ssh_args(machine, remote_command_line(tool, {"--json", "kimi", "remove", remote_id})), std::nullopt);
  return removed.ok() && json::read_strict(*removed).ok();
}

std::optional<std::string> remote_account_id(const json::Value& answer) {
  const json::Value* account = answer.is_object() ? answer.find("account") : nullptr;
  const json::Value* id = account != nullptr && account->is_object() ? account->find("id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

// Clears the send's mark and answers `message`, or the clearing's own message.
Error cleared_or(AccountStore& store, const std::string& id, std::string_view message) {
  if (Status cleared = mark(store, id, std::nullopt); !cleared.ok()) return cleared.error();
  return Error{std::string(message)};
}

}  // namespace

std::string kimi_sign_in_region(const fs::path& home, std::string_view fallback, const KimiSettings& settings) {
  const std::string region = kimi_home_region(home, settings);
  if (kimi_credentials_file(home, region, settings)) return region;
  return std::string(fallback);
}

Result<KimiPackage> collect_kimi_login_files(const fs::path& home, const KimiAccount& account, int64_t now,
                                             const KimiSettings& settings) {
  const std::string region = kimi_sign_in_region(home, account.region, settings);
  const auto credentials = kimi_credentials_file(home, region, settings);
  if (!credentials) return Error{kimi_message::kSignedOut, kKimiSignedOutWord};
  auto token = read_kimi_access_token(home, region, now, settings);
  if (!token.ok() && token.code() == kKimiSignedOutWord) return token.error();
  const std::string name = credentials->filename().string();
  if (!is_valid_utf8(name) || !name.ends_with(kJsonSuffix) ||
      !oauth_key_file_stem(std::string_view(name).substr(0, name.size() - kJsonSuffix.size())) ||
      credentials->parent_path().lexically_normal() != (home / "credentials").lexically_normal()) {
    return not_movable();
  }
  const auto bytes = read_small_file(*credentials);
  if (!bytes || !is_valid_utf8(*bytes)) return not_movable();
  json::Value::Members files = {{std::string(kCredentialsPrefix) + name, json::Value::string(*bytes)}};
  for (const char* extra : {"config.toml", "region"}) {
    LW_ASSIGN_OR_RETURN(std::optional<std::string> text, optional_member(home / extra));
    if (text) files.push_back({extra, json::Value::string(std::move(*text))});
  }
  json::Value package = ordered({{"format", json::Value::string(kFormat)},
                                 {"label", json::Value::string(account.label)},
                                 {"region", json::Value::string(region)},
                                 {"nickname", text_or_null(account.nickname)},
                                 {"tier", text_or_null(account.tier)},
                                 {"files", ordered(std::move(files))}});
  if (json::write_value(package).size() > kPackageLimit) return not_movable();
  return KimiPackage{std::move(package), *credentials};
}

Result<KimiUnpacked> unpack_kimi_home(const fs::path& home, const json::Value& package) {
  if (!package.is_object()) return not_a_package();
  const json::Value* format = package.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != kFormat) return not_a_package();
  const json::Value* region = package.find("region");
  if (region == nullptr || !region->is_string() ||
      (region->as_string() != "global" && region->as_string() != "mainland-cn")) {
    return not_a_package();
  }
  const json::Value* files = package.find("files");
  if (files == nullptr || !files->is_object() || files->members().empty() || files->members().size() > 3) {
    return not_a_package();
  }
  std::optional<fs::path> credentials;
  std::optional<std::string> config_text, region_text, credentials_text;
  for (const auto& member : files->members()) {
    if (!member.value.is_string() || member.value.as_string().size() > kKimiFileLimit) return not_a_package();
    const std::string& key = member.key;
    if (key == "region" && !region_text) {
      region_text = member.value.as_string();
    } else if (key == "config.toml" && !config_text) {
      config_text = member.value.as_string();
    } else if (key.size() >= 17 && key.starts_with(kCredentialsPrefix) && key.ends_with(kJsonSuffix) && !credentials) {
      std::string_view stem = std::string_view(key).substr(kCredentialsPrefix.size());
      stem.remove_suffix(kJsonSuffix.size());
      if (!oauth_key_file_stem(stem)) return not_a_package();
      credentials = home / "credentials" / std::string(std::string_view(key).substr(kCredentialsPrefix.size()));
      credentials_text = member.value.as_string();
    } else {
      return not_a_package();
    }
  }
  if (!credentials) return not_a_package();
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  LW_RETURN_IF_ERROR(ensure_private_dir((home / "credentials").string()));
  if (credentials->parent_path() != home / "credentials") {
    LW_RETURN_IF_ERROR(ensure_private_dir(credentials->parent_path().string()));
  }
  if (config_text) LW_RETURN_IF_ERROR(write_private_file((home / "config.toml").string(), *config_text));
  LW_RETURN_IF_ERROR(write_private_file(credentials->string(), *credentials_text));
  if (region_text) LW_RETURN_IF_ERROR(write_private_file((home / "region").string(), *region_text));
  return KimiUnpacked{region->as_string(), *credentials};
}

std::optional<std::vector<KimiListed>> parse_kimi_account_listing(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok()) return std::nullopt;
  std::vector<KimiListed> rows;
  const json::Value* accounts = value->is_object() ? value->find("kimi_accounts") : nullptr;
  if (accounts == nullptr || !accounts->is_array()) return rows;
  for (const auto& entry : accounts->items()) {
    if (!entry.is_object()) continue;
    const json::Value* id = entry.find("id");
    const json::Value* added = entry.find("added_at");
    int64_t at = 0;
    if (id == nullptr || !id->is_string() || added == nullptr || !added->get_i64(at)) continue;
    rows.push_back({id->as_string(), at});
  }
  return rows;
}

Result<KimiReceiving> begin_kimi_receive(const fs::path& data_folder, std::string_view secret,
                                         const KimiSettings& settings) {
  auto package = json::read_strict(secret);
  if (!package.ok()) return not_a_package();
  LW_RETURN_IF_ERROR(ensure_private_dir(kimi_folder(data_folder).string()));
  LW_ASSIGN_OR_RETURN(std::string id, new_uuid_v4());
  LW_ASSIGN_OR_RETURN(fs::path home, kimi_home_path(data_folder, id));
  auto unpacked = unpack_kimi_home(home, *package);
  if (!unpacked.ok()) {
    drop_folder(home);
    return unpacked.error();
  }
  return KimiReceiving{id, home, kimi_sign_in_region(home, unpacked->region, settings), std::move(*package)};
}

Result<KimiAccount> finish_kimi_receive(AccountStore& store, const KimiReceiving& receiving, const Result<bool>& check) {
  if (!check.ok()) {
    drop_folder(receiving.home);
    return Error{kimi_message::kReceivedUnchecked, "unchecked"};
  }
  const json::Value* label = receiving.package.find("label");
  const json::Value* nickname = receiving.package.find("nickname");
  const json::Value* tier = receiving.package.find("tier");
  const auto text_of = [](const json::Value* v) {
    return v != nullptr && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
  };
  const std::string name = label != nullptr && label->is_string() ? label->as_string() : std::string("Kimi Code");
  auto added = add_kimi_account(store, receiving.id, name, receiving.region, text_of(nickname), text_of(tier));
  if (!added.ok()) {
    drop_folder(receiving.home);
    return added.error();
  }
  return std::move(*added);
}

Result<json::Value> run_kimi_surrender(const fs::path& data_folder, AccountStore& store, const std::string& id,
                                       bool undo, int64_t now, const KimiSettings& settings) {
  LW_ASSIGN_OR_RETURN(KimiAccount account, find_kimi_account(store, id));
  if (undo) {
    if (!account.moved) return json::Value::object({{"restored", json::Value::boolean(false)}});
    if (account.moved->to != kCalledBack) return Error{kimi_message::kNotCalledBack, "not_called_back"};
    LW_RETURN_IF_ERROR(mark(store, id, std::nullopt));
    return json::Value::object({{"restored", json::Value::boolean(true)}});
  }
  if (account.moved) return Error{kimi_message::kMarked, "marked"};
  LW_ASSIGN_OR_RETURN(fs::path home, kimi_home_path(data_folder, id));
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_kimi_session(data_folder, id, store.clock()));
  KimiMoved given;
  given.to = kCalledBack;
  given.at = now;
  LW_RETURN_IF_ERROR(mark(store, id, given));
  auto collected = collect_kimi_login_files(home, account, now, settings);
  if (!collected.ok()) {
    LW_RETURN_IF_ERROR(mark(store, id, std::nullopt));
    return collected.error();
  }
  return json::Value::object(
      {{"bundle", std::move(collected->package)}, {"provider", json::Value::string("kimi")}});
}

Result<json::Value> send_kimi_account(const KimiSend& send, const MoveRunner& runner_for) {
  if (send.lease_hours || send.delegate || (send.pool && *send.pool != "default")) {
    return Error{kimi_message::kOnItsOwn, "on_its_own"};
  }
  const RemoteTool tool = locate_machine_tool(send.data_folder, send.machine, send.program, send.data_dir);
  AccountStore& store = *send.store;
  const int64_t now = std::max<int64_t>(0, store.clock().unix_now_secs());
  if (auto bad = check_machine_name(send.machine)) return Error{*bad, std::string(kSshBadMachine)};
  if (auto bad = check_remote_paths(tool)) return Error{*bad, "remote_path"};
  LW_ASSIGN_OR_RETURN(KimiAccount account, find_kimi_account(store, send.id));
  if (account.moved) return Error{kimi_message::kMarked, "marked"};
  LW_ASSIGN_OR_RETURN(fs::path home, kimi_home_path(send.data_folder, send.id));
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_kimi_session(send.data_folder, send.id, store.clock()));
  LW_RETURN_IF_ERROR(collect_kimi_login_files(home, account, now, send.settings));

  const SshRunner run = runner_for(send.machine, tool);
  const auto before = list_remote(run, send.machine, tool);
  if (!before) return Error{kimi_message::kNoListing, "no_listing"};
  KimiMoved moved;
  moved.to = send.machine;
  moved.program = tool.program;
  moved.data_dir = tool.data_dir;
  moved.at = now;
  LW_RETURN_IF_ERROR(mark(store, send.id, moved));
  auto collected = collect_kimi_login_files(home, account, now, send.settings);
  if (!collected.ok()) {
    LW_RETURN_IF_ERROR(mark(store, send.id, std::nullopt));
    return collected.error();
  }

  auto sent = run(ssh_args(send.machine, remote_command_line(tool, {"--json", "kimi", "receive"})),
                  json::write_value(collected->package));
  const std::string text = sent.ok() ? *sent : sent.message();
  auto answer = json::read_strict(text);
  if (answer.ok()) {
    if (auto remote_id = remote_account_id(*answer)) {
      const json::Value* checked = answer->find("checked");
      moved.remote_id = *remote_id;
      if (Status recorded = mark(store, send.id, moved); !recorded.ok()) {
        if (remove_remote(run, send.machine, tool, *remote_id)) return cleared_or(store, send.id, kimi_message::kNotSaved);
        return Error{kimi_message::kLost, "lost"};
      }
      std::error_code ec;
      const bool removed_here = fs::remove(collected->credentials, ec) && !ec;
      return json::Value::object({{"checked", json::Value::boolean(checked != nullptr && checked->is_bool() &&
                                                                   checked->as_bool())},
                                  {"marked_elsewhere", json::Value::boolean(true)},
                                  {"moved", json::Value::boolean(true)},
                                  {"provider", json::Value::string("kimi")},
                                  {"remote_id", json::Value::string(*remote_id)},
                                  {"removed_here", json::Value::boolean(removed_here)},
                                  {"target", json::Value::string(send.machine)}});
    }
  }
  if (auto refused = parse_remote_reply_line(text)) {
    return cleared_or(store, send.id,
                      *refused == kimi_message::kReceivedUnchecked ? kimi_message::kKimiThere : kimi_message::kNotSaved);
  }
  // The answer was lost: what the other machine holds now tells whether a receive half happened.
  const auto after = list_remote(run, send.machine, tool);
  if (!after) return Error{kimi_message::kLost, "lost"};
  std::vector<std::string> fresh;
  for (const auto& row : *after) {
    const bool known = std::any_of(before->begin(), before->end(), [&](const KimiListed& b) { return b.id == row.id; });
    if (!known) fresh.push_back(row.id);
  }
  if (fresh.empty()) return cleared_or(store, send.id, kimi_message::kNotSaved);
  if (fresh.size() == 1 && remove_remote(run, send.machine, tool, fresh.front())) {
    return cleared_or(store, send.id, kimi_message::kNotSaved);
  }
  return Error{kimi_message::kLost, "lost"};
}

Result<KimiRecalling> begin_kimi_recall(const KimiRecall& recall, const MoveRunner& runner_for) {
  AccountStore& store = *recall.store;
  if (recall.pool && *recall.pool != "default") return Error{kimi_message::kOnItsOwn, "on_its_own"};
  LW_ASSIGN_OR_RETURN(KimiAccount account, find_kimi_account(store, recall.id));
  if (!account.moved) return Error{kimi_message::kUsedHere, "used_here"};
  KimiRecalling recalling;
  recalling.id = recall.id;
  recalling.machine = recall.from ? *recall.from : account.moved->to;
  recalling.tool = locate_machine_tool(recall.data_folder, recalling.machine,
                                       recall.program ? recall.program : account.moved->program,
                                       recall.data_dir ? recall.data_dir : account.moved->data_dir);
  if (auto bad = check_machine_name(recalling.machine)) return Error{*bad, std::string(kSshBadMachine)};
  if (auto bad = check_remote_paths(recalling.tool)) return Error{*bad, "remote_path"};
  recalling.run = runner_for(recalling.machine, recalling.tool);
  const SshRunner& run = recalling.run;
  LW_ASSIGN_OR_RETURN(account, find_kimi_account(store, recall.id));
  if (!account.moved) return Error{kimi_message::kUsedHere, "used_here"};
  if (account.moved->to == kCalledBack) return Error{kimi_message::kGivenBack, "given_back"};
  LW_ASSIGN_OR_RETURN(recalling.home, kimi_home_path(recall.data_folder, recall.id));
  const std::optional<std::string> remote_id = recall.remote_id ? recall.remote_id : account.moved->remote_id;

  if (!remote_id) {
    const std::string region = kimi_sign_in_region(recalling.home, account.region, recall.settings);
    if (!kimi_credentials_file(recalling.home, region, recall.settings)) {
      return Error{kimi_message::kNameRemoteId, "no_remote_id"};
    }
    const auto listed = list_remote(run, recalling.machine, recalling.tool);
    if (!listed) return Error{kimi_message::kNoListing, "no_listing"};
    for (const auto& row : *listed) {
      if (row.added_at >= account.moved->at - 600) return Error{kimi_message::kMayHold, "may_hold"};
    }
    LW_RETURN_IF_ERROR(mark(store, recall.id, std::nullopt));
    recalling.settled = json::Value::object({{"provider", json::Value::string("kimi")},
                                             {"recalled", json::Value::boolean(true)},
                                             {"target", json::Value::string(recalling.machine)},
                                             {"unfinished_move", json::Value::boolean(true)}});
    return recalling;
  }
  if (remote_id->empty() || remote_id->size() > 64) return Error{kimi_message::kNameRemoteId, "no_remote_id"};
  recalling.remote_id = *remote_id;

  const auto undo = [&] {
    (void)run(ssh_args(recalling.machine,
                       remote_command_line(recalling.tool, {"--json", "kimi", "surrender", recalling.remote_id, "--undo"})),
              std::nullopt);
  };
  auto given = run(ssh_args(recalling.machine,
                            "/usr/bin/env LANTERNWICK_TRANSFER=surrender " +
                                remote_command_line(recalling.tool, {"--json", "kimi", "surrender", recalling.remote_id})),
                   std::nullopt);
  const std::string text = given.ok() ? *given : given.message();
  auto answer = json::read_strict(text);
  if (!answer.ok()) {
    if (auto refused = parse_remote_reply_line(text)) return Error{*refused, "refused_there"};
    undo();
    return Error{kimi_message::kNotGivenBack, "not_given_back"};
  }
  const json::Value* bundle = answer->is_object() ? answer->find("bundle") : nullptr;
  auto unpacked = unpack_kimi_home(recalling.home, bundle != nullptr ? *bundle : json::Value());
  if (!unpacked.ok()) {
    undo();
    return Error{kimi_message::kNotGivenBack, "not_given_back"};
  }
  recalling.credentials = unpacked->credentials;
  recalling.region = kimi_sign_in_region(recalling.home, unpacked->region, recall.settings);
  return recalling;
}

Result<json::Value> finish_kimi_recall(AccountStore& store, const KimiRecalling& recalling, const Result<bool>& check) {
  if (recalling.settled) return *recalling.settled;
  const SshRunner& run = recalling.run;
  if (!check.ok()) {
    std::error_code ec;
    fs::remove(recalling.credentials, ec);
    (void)run(ssh_args(recalling.machine,
                       remote_command_line(recalling.tool, {"--json", "kimi", "surrender", recalling.remote_id, "--undo"})),
              std::nullopt);
    return Error{kimi_message::kBackUnchecked, "back_unchecked"};
  }
  LW_RETURN_IF_ERROR(mark(store, recalling.id, std::nullopt));
  auto removed = run(ssh_args(recalling.machine,
                              remote_command_line(recalling.tool, {"--json", "kimi", "remove", recalling.remote_id})),
                     std::nullopt);
  std::optional<std::string> remove_error;
  if (!removed.ok()) {
    remove_error = parse_remote_reply_line(removed.message()).value_or(removed.message());
  } else if (!json::read_strict(*removed).ok()) {
    remove_error = parse_remote_reply_line(*removed).value_or("ssh failed.");
  }
  // Members in ascending name order, "remove_error" only when the removal there failed.
  json::Value::Members members{{"checked", json::Value::boolean(*check)},
                               {"provider", json::Value::string("kimi")},
                               {"recalled", json::Value::boolean(true)}};
  if (remove_error) members.push_back({"remove_error", json::Value::string(*remove_error)});
  members.push_back({"removed_there", json::Value::boolean(!remove_error)});
  members.push_back({"target", json::Value::string(recalling.machine)});
  return json::Value::object(std::move(members));
}

}  // namespace lanternwick
