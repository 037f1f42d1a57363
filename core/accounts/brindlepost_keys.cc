#include "core/accounts/brindlepost_keys.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/anthropic_keys.h"
#include "core/agents/brindlepost_tool.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

constexpr char kOpenAiKey[] =
    "An OpenAI key cannot be added yet: no spending ceiling counts one in Lanternwick. Run Codex on a ChatGPT "
    "sign-in, or an agent on an OpenRouter key.";
constexpr char kExpired[] = "Project Brindlepost records this key as expired. Rotate it there, then add it.";
constexpr char kNotListed[] =
    "Project Brindlepost holds no provider key under that name. lanternwick keys brindlepost lists the ones it holds.";
constexpr char kBadTarget[] =
    "An Anthropic key goes to an account in the pay-per-token group, a named key for Hermes, or both; an OpenRouter "
    "key goes to the agents' key.";
constexpr char kBadOpenrouterModel[] =
    "A model is an OpenRouter id such as moonshotai/kimi-k2 (letters, digits and / . _ : -).";
constexpr char kNoSuchGroup[] = "That group id names no group. Choose a group, or none for the key every folder uses.";
constexpr char kOpenrouterTaken[] =
    "An OpenRouter key is already saved there. Replace it, or choose a group for this one.";
constexpr char kAnthropicNoGroup[] = "A Claude API key always goes to the pay-per-token group; choose no group for it.";
constexpr char kModelNeedsNamedKey[] =
    "A model belongs to a named key. An account in the pay-per-token group takes its model at launch: leave out the "
    "model, or add a named key too.";
constexpr char kUnreadableApiKeys[] =
    "Lanternwick could not read the saved Claude API keys now, so it cannot tell whether this key is already saved. "
    "Try again in a moment.";
constexpr char kAlreadyAccount[] =
    "This key is already an account in the pay-per-token group. Remove that account first to add it again.";
constexpr char kBadName[] = "Give the key a name: 1 to 32 lowercase letters, digits and hyphens, such as team-a.";
constexpr char kNamedKeyTaken[] =
    "An Anthropic key is already saved under that name. Choose another name, or replace the saved key.";
constexpr size_t kMaxLabelBytes = 80;
constexpr size_t kMaxMadeName = 32;

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value string_list(const std::vector<std::string>& texts) {
  json::Value::Items items;
  for (const std::string& text : texts) items.push_back(json::Value::string(text));
  return json::Value::array(std::move(items));
}

// Why a listed key cannot be added, or none.
std::optional<std::string> why_not(const VaultKey& key) {
  if (key.kind == VaultKeyKind::openai) return std::string(kOpenAiKey);
  if (key.expired) return std::string(kExpired);
  return std::nullopt;
}

json::Value added_entry(const Snapshot& snapshot, const SavedKeyTarget& target) {
  if (const auto* saved = std::get_if<SavedAccount>(&target)) {
    const auto account = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                      [&](const Account& a) { return a.id == saved->account_id; });
    return json::Value::object({{"kind", json::Value::string("account")},
                                {"account_id", json::Value::string(saved->account_id)},
                                {"label", json::Value::string(account->label)},
                                {"pool", json::Value::string(account->pool)},
                                {"metered", json::Value::boolean(true)}});
  }
  if (const auto* named = std::get_if<SavedAnthropicKey>(&target)) {
    return json::Value::object({{"kind", json::Value::string("anthropic")},
                                {"name", json::Value::string(named->name)},
                                {"metered", json::Value::boolean(false)}});
  }
  return json::Value::object({{"kind", json::Value::string("openrouter")},
                              {"pool", text_or_null(std::get<SavedOpenrouterKey>(target).pool)},
                              {"metered", json::Value::boolean(true)}});
}

json::Value key_entry(std::string_view data_dir, const Snapshot& snapshot, const std::vector<BrindlepostRecord>& records,
                      const VaultKey& key) {
  const std::string slot = key.name.slot();
  json::Value::Items added;
  for (const BrindlepostRecord& record : records) {
    if (record.slot == slot && record_target_exists(data_dir, snapshot, record.target)) {
      added.push_back(added_entry(snapshot, record.target));
    }
  }
  const std::optional<std::string> refusal = why_not(key);
  return json::Value::object({{"slot", json::Value::string(slot)},
                              {"project", json::Value::string(key.name.project)},
                              {"env", json::Value::string(key.name.env)},
                              {"name", json::Value::string(key.name.name)},
                              {"kind", json::Value::string(std::string(vault_key_kind_name(key.kind)))},
                              {"expires", text_or_null(key.expires)},
                              {"rotated", text_or_null(key.rotated)},
                              {"expired", json::Value::boolean(key.expired)},
                              {"can_add", json::Value::boolean(!refusal)},
                              {"why_not", text_or_null(refusal)},
                              {"added", json::Value::array(std::move(added))}});
}

json::Value plan_step(std::string_view target, std::vector<json::Member> members, const std::vector<std::string>& args) {
  json::Value::Members step{{"target", json::Value::string(std::string(target))}};
  for (json::Member& member : members) step.push_back(std::move(member));
  step.push_back({"args", string_list(args)});
  return json::Value::object(std::move(step));
}

Result<json::Value> openrouter_step(const Snapshot& snapshot, const BrindlepostAddRequest& request) {
  if (request.to && *request.to != "agent") return Error{kBadTarget};
  if (request.model && !valid_agent_model("openrouter", *request.model)) return Error{kBadOpenrouterModel};
  if (request.pool && std::none_of(snapshot.projects.begin(), snapshot.projects.end(),
                                   [&](const Project& p) { return p.pool == *request.pool; })) {
    return Error{kNoSuchGroup};
  }
  const bool taken = std::any_of(snapshot.agent_keys.begin(), snapshot.agent_keys.end(),
                                 [&](const AgentKey& k) { return k.service == "openrouter" && k.pool == request.pool; });
  if (!request.replace && taken) return Error{kOpenrouterTaken};
  std::vector<std::string> args{"agents", "openrouter", "set", "--key-stdin"};
  if (request.pool) args.insert(args.end(), {"--pool", *request.pool});
  if (request.model) args.insert(args.end(), {"--model", *request.model});
  return plan_step("openrouter", {{"pool", text_or_null(request.pool)}}, args);
}

// The named key's name made from the project: lower-case letters and digits kept, every other run
// of characters one hyphen, at most 32 characters, no hyphen at either end.
std::string name_from_project(std::string_view project) {
  std::string name;
  for (char c : project) {
    if (name.size() == kMaxMadeName) break;
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '-') {
      name.push_back('-');
    }
  }
  while (!name.empty() && name.front() == '-') name.erase(name.begin());
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

// Refuses when a saved Claude API key has no stored value (it could be this very key), or when the
// credential storage cannot tell.
Status check_saved_api_keys(AccountStore& store, const Snapshot& snapshot) {
  bool storage_failed = false;
  for (const Account& account : snapshot.accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::api_key) continue;
    Result<bool> stored = credential_exists(store.credentials(), account.id);
    if (!stored.ok()) {
      storage_failed = true;
    } else if (!*stored) {
      return Error{"The saved Claude API key " + account.label +
                   " has no stored value, so Lanternwick cannot tell whether this is the same key. Remove that "
                   "account or add its key again, then add this one."};
    }
  }
  if (storage_failed) return Error{kUnreadableApiKeys};
  return Status();
}

Result<json::Value> account_step(AccountStore& store, std::string_view data_dir, const Snapshot& snapshot,
                                 const std::vector<BrindlepostRecord>& records, const VaultKeyName& name,
                                 const BrindlepostAddRequest& request) {
  LW_RETURN_IF_ERROR(check_saved_api_keys(store, snapshot));
  const std::string slot = name.slot();
  const bool recorded = std::any_of(records.begin(), records.end(), [&](const BrindlepostRecord& r) {
    return r.slot == slot && std::holds_alternative<SavedAccount>(r.target) &&
           record_target_exists(data_dir, snapshot, r.target);
  });
  if (recorded) return Error{kAlreadyAccount};
  std::string label = name.project + " (" + name.env + ")";
  if (request.as) {
    label = std::string(trim_unicode_white_space(*request.as));
    if (label.empty() || request.as->size() > kMaxLabelBytes) return Error{kBadName};
  }
  return plan_step("account", {},
                   {"accounts", "add", "--provider", "claude", "--kind", "api-key", "--label=" + label, "--pool",
                    "default", "--secret-stdin"});
}

Result<json::Value> named_key_step(std::string_view data_dir, const VaultKeyName& name,
                                   const BrindlepostAddRequest& request) {
  const std::string key_name = request.as ? *request.as : name_from_project(name.project);
  if (!is_anthropic_key_name(key_name)) return Error{kBadName};
  if (!request.replace && find_anthropic_key(data_dir, key_name).ok()) return Error{kNamedKeyTaken};
  std::vector<std::string> args{"agents", "anthropic", "set", key_name, "--key-stdin"};
  if (request.model) args.insert(args.end(), {"--model", *request.model});
  return plan_step("anthropic", {{"name", json::Value::string(key_name)}}, args);
}

Result<json::Value::Items> anthropic_steps(AccountStore& store, std::string_view data_dir, const Snapshot& snapshot,
                                           const std::vector<BrindlepostRecord>& records, const VaultKeyName& name,
                                           const BrindlepostAddRequest& request) {
  const std::string to = request.to.value_or("account");
  if (to != "account" && to != "agent" && to != "both") return Error{kBadTarget};
  const bool to_account = to != "agent";
  const bool to_named_key = to != "account";
  if (request.pool) return Error{kAnthropicNoGroup};
  if (request.model && !to_named_key) return Error{kModelNeedsNamedKey};
  if (request.model && !is_anthropic_model(*request.model)) return Error{kBadAnthropicModel};
  json::Value::Items steps;
  if (to_account) {
    LW_ASSIGN_OR_RETURN(json::Value step, account_step(store, data_dir, snapshot, records, name, request));
    steps.push_back(std::move(step));
  }
  if (to_named_key) {
    LW_ASSIGN_OR_RETURN(json::Value step, named_key_step(data_dir, name, request));
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

Result<json::Value> brindlepost_keys_answer(const AccountStore& store, std::string_view data_dir,
                                            const platform::EnvLookup& env) {
  Result<std::vector<VaultKey>> listed = [&]() -> Result<std::vector<VaultKey>> {
    LW_ASSIGN_OR_RETURN(BrindlepostTool tool, find_brindlepost_home(env));
    return list_brindlepost_keys(tool);
  }();
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  json::Value::Items degraded;
  Result<std::vector<BrindlepostRecord>> records = read_brindlepost_records(data_dir);
  if (!records.ok()) {
    degraded.push_back(json::Value::object({{"source", json::Value::string(kBrindlepostRecordsFileName)},
                                            {"reason", json::Value::string(records.message())}}));
  }
  const std::vector<BrindlepostRecord> known = records.ok() ? *records : std::vector<BrindlepostRecord>{};
  json::Value::Items keys;
  std::string status = "ok";
  json::Value why;
  if (listed.ok()) {
    for (const VaultKey& key : *listed) keys.push_back(key_entry(data_dir, *snapshot, known, key));
  } else {
    status = listed.message() == kBrindlepostNotInstalled ? "absent" : "unreadable";
    why = json::Value::string(listed.message());
  }
  return json::Value::object({{"status", json::Value::string(status)},
                              {"why", std::move(why)},
                              {"keys", json::Value::array(std::move(keys))},
                              {"degraded", json::Value::array(std::move(degraded))}});
}

Result<json::Value> plan_brindlepost_keys(AccountStore& store, std::string_view data_dir,
                                                const BrindlepostAddRequest& request, const platform::EnvLookup& env) {
  LW_ASSIGN_OR_RETURN(BrindlepostTool tool, find_brindlepost_home(env));
  LW_ASSIGN_OR_RETURN(std::vector<VaultKey> listed, list_brindlepost_keys(tool));
  LW_ASSIGN_OR_RETURN(VaultKeyName name, check_brindlepost_key_name(request.slot));
  const auto key = std::find_if(listed.begin(), listed.end(), [&](const VaultKey& k) { return k.name == name; });
  if (key == listed.end()) return Error{kNotListed};
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(std::vector<BrindlepostRecord> records, read_brindlepost_records(data_dir));
  if (std::optional<std::string> refusal = why_not(*key)) return Error{*refusal};
  json::Value::Items steps;
  if (key->kind == VaultKeyKind::openrouter) {
    LW_ASSIGN_OR_RETURN(json::Value step, openrouter_step(snapshot, request));
    steps.push_back(std::move(step));
  } else {
    LW_ASSIGN_OR_RETURN(steps, anthropic_steps(store, data_dir, snapshot, records, name, request));
  }
  return json::Value::object({{"slot", json::Value::string(name.slot())},
                              {"kind", json::Value::string(std::string(vault_key_kind_name(key->kind)))},
                              {"engine", json::Value::string(tool.home)},
                              {"python", json::Value::string(tool.python)},
                              {"steps", json::Value::array(std::move(steps))}});
}

Result<json::Value> brindlepost_key_record_answer(const AccountStore& store, std::string_view data_dir,
                                                  std::string_view slot, const std::vector<SavedKeyTarget>& targets,
                                                  int64_t now, EventLog& log) {
  LW_ASSIGN_OR_RETURN(VaultKeyName name, check_brindlepost_key_name(slot));
  LW_RETURN_IF_ERROR(record_brindlepost_keys(data_dir, store, name.slot(), targets, now));
  const EventField outcome{"outcome", std::string_view("added")};
  log.log("brindlepost_key", std::span<const EventField>(&outcome, 1));
  json::Value::Items listed;
  for (const SavedKeyTarget& target : targets) listed.push_back(target_json(target));
  return json::Value::object({{"slot", json::Value::string(name.slot())}, {"targets", json::Value::array(std::move(listed))}});
}

}  // namespace lanternwick
