#include "runtime/handlers/account_send.h"

#include <chrono>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_hand_out.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/seat_lease.h"
#include "core/agents/claude_model.h"
#include "core/credentials/credential_rules.h"
#include "core/log/event_log.h"
#include "core/remote/remote_placement.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

using namespace send_message;

constexpr auto kRenewalWait = std::chrono::seconds(12);
constexpr auto kRenewalStep = std::chrono::milliseconds(50);

SendOutcome failed(std::string message) { return SendOutcome{std::nullopt, SendFailure{std::move(message), {}}}; }

std::optional<json::Value> json_of(const Result<std::string>& out) {
  if (!out.ok()) return std::nullopt;
  Result<json::Value> parsed = json::read_strict(*out);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

const json::Value::Items* array_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_array() ? &m->items() : nullptr;
}

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<std::set<std::string>> account_ids(const std::optional<json::Value>& listing) {
  if (!listing) return std::nullopt;
  const json::Value::Items* accounts = array_member(*listing, "accounts");
  if (!accounts) return std::nullopt;
  std::set<std::string> ids;
  for (const json::Value& a : *accounts) {
    if (const std::string* id = text_member(a, "id")) ids.insert(*id);
  }
  return ids;
}

bool same_identity_field(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Another account here, on and of the same provider, that holds the same sign-in.
bool same_sign_in_in_other_group(const Snapshot& s, const Account& account, AccountStore& store,
                                 const std::optional<std::string>& refresh_token) {
  for (const Account& other : s.accounts) {
    if (other.id == account.id || other.provider != account.provider || other.kind != AccountKind::oauth ||
        !other.enabled || s.elsewhere.contains(other.id)) {
      continue;
    }
    if (account.external_identity && other.external_identity) {
      if (same_identity_field(account.external_identity->account_id, other.external_identity->account_id) &&
          same_identity_field(account.external_identity->organization_id, other.external_identity->organization_id)) {
        return true;
      }
      continue;
    }
    if (!refresh_token) continue;
    Result<Credential> theirs = read_account_credential(store, other.id);
    if (theirs.ok() && theirs->refresh_token && *theirs->refresh_token == *refresh_token) return true;
  }
  return false;
}

// The target group's contexts from the other machine's group listing (and, when the group names
// organization ids without their names, its organization listing); none when they cannot be told.
std::optional<GroupContexts> target_group_organizations(const json::Value& projects, const std::string& pool,
                                                        const std::function<std::optional<json::Value>()>& org_list) {
  const GroupContexts personal{{"personal"}, false};
  if (pool == "default") return personal;
  const json::Value* group = nullptr;
  if (const json::Value::Items* list = array_member(projects, "projects")) {
    for (const json::Value& p : *list) {
      if (const std::string* id = text_member(p, "pool"); id && *id == pool) {
        group = &p;
        break;
      }
    }
  }
  if (!group) return std::nullopt;
  std::vector<std::string> ids;
  if (const json::Value::Items* orgs = array_member(*group, "organizations")) {
    for (const json::Value& o : *orgs) {
      if (o.is_string()) ids.push_back(o.as_string());
    }
  }
  if (ids.empty()) return personal;
  std::vector<std::string> names;
  if (const json::Value::Items* given = array_member(*group, "organization_names")) {
    for (const json::Value& n : *given) {
      if (n.is_string()) names.push_back(n.as_string());
    }
    if (names.size() != ids.size()) names.clear();
  }
  const json::Value* own_isolated = group->find("isolated");
  const bool isolated_here = own_isolated && own_isolated->is_bool() && own_isolated->as_bool();
  // The org list is read for every group with organizations; it failing counts only where its
  // names or flags are needed.
  const std::optional<json::Value> listing = org_list();
  const auto org_of = [&](const std::string& id) -> const json::Value* {
    if (const json::Value::Items* list = listing ? array_member(*listing, "organizations") : nullptr) {
      for (const json::Value& o : *list) {
        if (const std::string* oid = text_member(o, "id"); oid && *oid == id) return &o;
      }
    }
    return nullptr;
  };
  if (names.empty()) {
    for (const std::string& id : ids) {
      const json::Value* o = org_of(id);
      const std::string* name = o ? text_member(*o, "name") : nullptr;
      if (!name) return std::nullopt;
      names.push_back(*name);
    }
  }
  bool isolated = isolated_here;
  if (!isolated) {
    for (const std::string& id : ids) {
      const json::Value* o = org_of(id);
      const json::Value* flag = o ? o->find("isolated") : nullptr;
      if (!flag || !flag->is_bool()) return std::nullopt;
      isolated = isolated || flag->as_bool();
    }
  }
  return GroupContexts{std::move(names), isolated};
}

SeatContexts seat_contexts_of(const Snapshot& s, const Account& account) {
  ContextNames names = account_context_names(s, account);
  return SeatContexts{std::move(names.names), std::move(names.isolated)};
}

}  // namespace

std::string sign_in_fingerprint(std::string_view refresh_token) { return sha256_hex(refresh_token).substr(0, 16); }

SendOutcome send_account_to_machine(const AccountSend& send) {
  // One now for the whole send: the lease, the replacements and the mark (and its taking back).
  const int64_t now = send.now();
  AccountStore& store = *send.store;
  const std::string& id = send.account_id;
  const auto run = [&](const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt) -> Result<std::string> {
    return send.runner(ssh_args(send.machine, remote_command_line(send.tool, args)), input);
  };
  // The machine, the tool there and the delegation.
  if (std::optional<std::string> refusal = check_machine_name(send.machine)) return failed(*refusal);
  if (std::optional<std::string> refusal = check_remote_paths(send.tool)) return failed(*refusal);
  if (send.delegation) {
    if (send.delegation->lease_hours < 1 || send.delegation->lease_hours > 720) return failed(kLeaseHours);
    if (send.pool == "default") return failed(kDelegatedNeedsGroup);
  }
  // The account and the refusals before anything runs.
  Result<Snapshot> copy = snapshot_copy(store);
  if (!copy.ok()) return failed(copy.message());
  const Snapshot& s = *copy;
  const Account* found = find_account(s, id);
  if (!found) return failed("Account not found");
  const Account account = *found;
  if (s.delegated.contains(id)) return failed(hand_out_message::kDelegatedSeat);
  if (account.kind != AccountKind::oauth) return failed(hand_out_message::kNotSubscription);
  if (!account.enabled || s.elsewhere.contains(id)) return failed(hand_out_message::kElsewhereOrOff);
  if (is_account_in_cli(store, id)) return failed(hand_out_message::kOwnToolSignedIn);
  // The sign-in, and no second copy of it here.
  Result<Credential> first = read_account_credential(store, id);
  if (!first.ok()) return failed(first.message());
  if (same_sign_in_in_other_group(s, account, store, first->refresh_token)) return failed(kOtherCopy);
  // The other machine's groups.
  std::optional<json::Value> projects = json_of(run({"--json", "project", "list"}));
  if (!projects) return failed(kNoAnswer);
  if (send.pool != "default") {
    bool has = false;
    if (const json::Value::Items* list = array_member(*projects, "projects")) {
      for (const json::Value& p : *list) {
        if (const std::string* pool = text_member(p, "pool"); pool && *pool == send.pool) has = true;
      }
    }
    if (!has) return failed(kNoSuchGroup);
  }
  std::optional<GroupContexts> target = target_group_organizations(
      *projects, send.pool, [&] { return json_of(run({"--json", "org", "list"})); });
  // The seat's lease; from here every way out closes the transfer.
  SeatTransfer transfer;
  transfer.by = send.delegation ? "accounts_send_delegated" : "accounts_send";
  transfer.account_id = id;
  transfer.from = SeatPlace{account.pool, std::nullopt};
  transfer.to = SeatPlace{send.pool, send.machine};
  transfer.seat_contexts = seat_contexts_of(s, account);
  transfer.group_contexts = target ? *target : GroupContexts{};
  transfer.kind = TransferKind::move;
  Result<SeatLease> lease = acquire_seat_lease(send.data_dir, transfer, now);
  if (!lease.ok()) return failed(lease.message());
  // The accounts there before the save.
  std::optional<std::set<std::string>> before = account_ids(json_of(run({"--json", "accounts", "list"})));
  if (!before) return failed(kNoAnswer);
  // Every group that has this account selected gets another one first.
  for (const auto& [key, selected] : s.routes) {
    if (selected != id) continue;
    const size_t colon = key.find(':');
    const std::string group = colon == std::string::npos ? key : key.substr(colon + 1);
    std::optional<Account> replacement = pick_group_replacement(s, account, group, now);
    if (!replacement) return failed(kOnlyAccount);
    if (Status selected_now = select_account_for_transfer(store, account.provider, group, replacement->id);
        !selected_now.ok()) {
      return failed(selected_now.message());
    }
  }
  // Marked as used there from now on.
  if (Status marked = set_account_elsewhere(store, id, true, now, send.machine); !marked.ok()) {
    return failed(marked.message());
  }
  const auto unmark = [&]() -> std::optional<std::string> {
    Status back = set_account_elsewhere(store, id, false, now, std::nullopt);
    if (!back.ok()) return back.message();
    return std::nullopt;
  };
  // The sign-in as it stands once a running renewal ended.
  if (first->refresh_token && send.renewing) {
    const auto until = std::chrono::steady_clock::now() + kRenewalWait;
    while (send.renewing(*first->refresh_token) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kRenewalStep);
    }
  }
  Result<Credential> sent = read_account_credential(store, id);
  if (!sent.ok()) {
    if (std::optional<std::string> back = unmark()) return failed(*back);
    return failed(sent.message());
  }
  const std::optional<std::string> sent_token = sent->refresh_token;
  const std::optional<std::string> fingerprint =
      sent_token ? std::optional<std::string>(sign_in_fingerprint(*sent_token)) : std::nullopt;
  // The save there, the document on standard input only.
  std::vector<std::string> save{"--json", "accounts", "add", "--provider", std::string(provider_name(account.provider)),
                                "--kind", "oauth", "--label", account.label, "--pool", send.pool, "--secret-stdin"};
  if (send.delegation) {
    save.insert(save.end(), {"--delegated", "--sender-key", send.delegation->sender_key, "--lease-hours",
                             std::to_string(send.delegation->lease_hours)});
  }
  Result<std::string> reply = run(save, sign_in_document(*sent, account.provider));
  const auto remove_copy = [&](const std::string& remote_id) {
    std::vector<std::string> args{"--json", "accounts", "remove", remote_id};
    if (send.delegation) {
      args.push_back("--sender-key");
      args.push_back(send.delegation->sender_key);
    }
    return json_of(run(args)).has_value();
  };
  // The id of the copy there.
  const std::string reply_text = reply.ok() ? *reply : reply.message();
  std::optional<std::string> remote_id;
  if (Result<json::Value> parsed = json::read_strict(reply_text); parsed.ok()) {
    if (const std::string* rid = text_member(*parsed, "id")) remote_id = *rid;
  }
  if (remote_id) {
    // The provider asked there, and the sign-in here unchanged meanwhile.
    const bool answered = json_of(run({"--json", "usage", *remote_id})).has_value();
    Result<Credential> third = read_account_credential(store, id);
    const bool changed = third.ok() && third->refresh_token != sent_token;
    if (!answered || changed) {
      // The copy there is no use.
      if (remove_copy(*remote_id)) {
        if (std::optional<std::string> back = unmark()) return failed(*back);
        return failed(changed ? kRenewed : kProviderSilent);
      }
      if (!send.delegation) return failed(kCopyStays);
      // A delegated copy that stays there is recorded.
      DelegatedOut record{*remote_id, send.delegation->lease_hours, send.delegation->sender_key, fingerprint};
      if (!record_delegated_out(store, id, record).ok()) log_event("delegation_record", {{"result", "unwritten"}});
      return SendOutcome{std::nullopt, SendFailure{kDelegatedCopyStays, record}};
    }
  } else if (std::optional<std::string> error = parse_remote_reply_line(reply_text)) {
    // Refused there; nothing was saved.
    if (std::optional<std::string> back = unmark()) return failed(*back);
    const bool exists = reply_text.find("already exists in this pool") != std::string::npos ||
                        error->find("already exists in this pool") != std::string::npos;
    return failed(exists ? kAlreadyThere : kNotSaved);
  } else {
    // The answer was lost. Only a single new account with this one's label and provider is taken
    // for its copy and removed; any other new account may be the copy under another label, or
    // one added there meanwhile, so the mark stays and the person looks.
    std::optional<json::Value> listing = json_of(run({"--json", "accounts", "list"}));
    const json::Value::Items* after = listing ? array_member(*listing, "accounts") : nullptr;
    if (!after) return failed(kAnswerLost);
    std::vector<std::string> copies;
    size_t others = 0;
    for (const json::Value& a : *after) {
      const std::string* aid = text_member(a, "id");
      if (!aid || before->contains(*aid)) continue;
      const std::string* label = text_member(a, "label");
      const std::string* provider = text_member(a, "provider");
      if (label && *label == account.label && provider && *provider == provider_name(account.provider)) {
        copies.push_back(*aid);
      } else {
        ++others;
      }
    }
    if (others > 0 || copies.size() > 1 || (copies.size() == 1 && !remove_copy(copies[0]))) {
      return failed(kAnswerLost);
    }
    if (std::optional<std::string> back = unmark()) return failed(*back);
    return failed(kNotSaved);
  }
  // C: complete.
  json::Value organizations = place_in_remote_organizations(
      s, account, *remote_id, [&](const std::vector<std::string>& args) { return run(args); });
  json::Value model;
  if (account.provider == Provider::claude) {
    model = carry_claude_model(send.data_dir.string(), send.claude_config_dir, send.machine, send.tool, send.runner);
  }
  json::Value::Members answer{{"move", json::Value::boolean(true)},
                              {"target", json::Value::string(send.machine)},
                              {"remote_id", json::Value::string(*remote_id)},
                              {"marked_elsewhere", json::Value::boolean(true)},
                              {"sent", fingerprint ? json::Value::string(*fingerprint) : json::Value()},
                              {"organizations", std::move(organizations)},
                              {"model", std::move(model)}};
  if (send.delegation) {
    answer.push_back(
        {"delegated", json::Value::object({{"lease_hours", json::Value::unsigned_integer(send.delegation->lease_hours)}})});
  }
  lease->close(true, send.now());
  return SendOutcome{json::Value::object(std::move(answer)), {}};
}

}  // namespace lanternwick
