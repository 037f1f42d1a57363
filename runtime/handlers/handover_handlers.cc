#include "runtime/handlers/handover_handlers.h"

#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/handover_record.h"
#include "core/accounts/settings_signer.h"
#include "core/logins/sign_ins.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

using json::Value;
namespace msg = handover_message;

constexpr size_t kMostPlaceChars = 80;

bool place_fits(std::string_view to) {
  const std::optional<std::u32string> chars = decode_utf8(to);
  if (!chars || chars->empty() || chars->size() > kMostPlaceChars) return false;
  for (char32_t c : *chars) {
    if (is_control_char(c)) return false;
  }
  return true;
}

std::vector<GroupRef> handover_groups(const Snapshot& snapshot, const Account& account) {
  std::vector<GroupRef> groups;
  for (const std::string& pool : account_groups(snapshot, account)) {
    if (const Project* group = find_group(snapshot, pool)) groups.push_back(GroupRef{group->pool, group->name});
  }
  return groups;
}

std::vector<std::string> handover_organizations(const Snapshot& snapshot, const Account& account) {
  const AccountOrganizations assigned = account_organizations(snapshot, account);
  std::vector<std::string> ids;
  if (assigned.primary) ids.push_back(*assigned.primary);
  ids.insert(ids.end(), assigned.extras.begin(), assigned.extras.end());
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    for (const Organization& o : snapshot.organizations) {
      if (o.id == id) {
        names.push_back(o.name);
        break;
      }
    }
  }
  return names;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value::null(); }

bool account_held(const Snapshot& snapshot, const Handover& record) {
  if (!record.account_id) return false;
  for (const Account& a : snapshot.accounts) {
    if (a.provider != record.provider || !a.external_identity) continue;
    const ExternalIdentity& id = *a.external_identity;
    if (id.account_id != record.account_id) continue;
    if (record.organization_id ? id.organization_id == record.organization_id : !id.organization_id) return true;
  }
  return false;
}

// The preview, or the signature refusal.
Result<Value> verify_handover_file(const Snapshot& snapshot, const Handover& record,
                                   const std::optional<std::string>& signer) {
  const SignatureCheck check = check_signature(handover_signed_bytes(record), record.signature, signer);
  if (check.state == "invalid" || (check.expected && !*check.expected)) return Error{msg::kNotSignedByKey, "unsigned"};
  Value group = Value::null();
  std::string pool = "default";
  for (const GroupRef& ref : record.groups) {
    if (const Project* here = find_group(snapshot, ref.pool)) {
      group = Value::object({{"name", Value::string(here->name)}, {"pool", Value::string(here->pool)}});
      pool = here->pool;
      break;
    }
  }
  Value::Items groups, organizations;
  for (const GroupRef& ref : record.groups) {
    groups.push_back(Value::object({{"name", Value::string(ref.name)}, {"pool", Value::string(ref.pool)}}));
  }
  for (const std::string& name : record.organizations) {
    bool here = false;
    for (const Organization& o : snapshot.organizations) here = here || eq_ignore_ascii_case(o.name, name);
    organizations.push_back(Value::object({{"here", Value::boolean(here)}, {"name", Value::string(name)}}));
  }
  return sorted_object({{"at", Value::signed_integer(record.at)},
                        {"email", optional_text(record.email)},
                        {"group", std::move(group)},
                        {"groups", Value::array(std::move(groups))},
                        {"held", Value::boolean(account_held(snapshot, record))},
                        {"label", Value::string(record.label)},
                        {"organizations", Value::array(std::move(organizations))},
                        {"pool", Value::string(pool)},
                        {"provider", Value::string(std::string(provider_name(record.provider)))},
                        {"signature", Value::string(check.state)},
                        {"signer", optional_text(check.signer)},
                        {"to", Value::string(record.to)}});
}

}  // namespace

Result<Value> run_hand_over(const std::filesystem::path& data_dir, AccountStore& store, const std::string& id,
                            const std::string& to, int64_t at) {
  const std::string place(trim_unicode_white_space(to));
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const Account* account = find_account(snapshot, id);
  if (account == nullptr) return Error{msg::kAccountNotFound, "not_found"};
  if (account->kind != AccountKind::oauth) return Error{msg::kOnlySignIns, "not_a_sign_in"};
  if (!account->enabled || snapshot.elsewhere.count(account->id) > 0) return Error{msg::kAlreadyElsewhere, "elsewhere"};
  if (is_account_in_cli(store, account->id)) return Error{msg::kInCli, "in_cli"};
  if (!place_fits(place)) return Error{msg::kBadPlace, "bad_place"};

  Handover record;
  record.provider = account->provider;
  record.label = account->label;
  if (account->external_identity) {
    record.email = account->external_identity->email;
    record.account_id = account->external_identity->account_id;
    record.organization_id = account->external_identity->organization_id;
  }
  record.groups = handover_groups(snapshot, *account);
  record.organizations = handover_organizations(snapshot, *account);
  record.to = place;
  record.at = at;
  LW_ASSIGN_OR_RETURN(Signature signature, sign_settings_bytes(data_dir, store, handover_signed_bytes(record), at));
  record.signature = std::move(signature);
  LW_RETURN_IF_ERROR(set_account_elsewhere(store, account->id, true, at, place));
  return sorted_object({{"location", Value::string(place)},
                        {"marked_elsewhere", Value::boolean(true)},
                        {"record", handover_to_json(record)}});
}

Result<Value> run_receive_handover(AccountStore& store, RuntimeState* runtime, const op::ReceiveHandover& request) {
  LW_ASSIGN_OR_RETURN(const Handover record, read_handover_document(request.record));
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(Value preview, verify_handover_file(snapshot, record, request.signer));
  if (!request.apply) return preview;
  if (!request.signer) return Error{msg::kNameTheKey, "no_signer"};
  if (const Value* held = preview.find("held"); held != nullptr && held->as_bool()) {
    return Error{msg::kAlreadyHeld, "held"};
  }
  if (runtime == nullptr) return Error{kNeedsRunningService, "no_service"};
  op::BeginLogin begin;
  begin.provider = record.provider;
  begin.label = record.label;
  begin.pool = preview.find("pool")->as_string();
  begin.headless = request.headless;
  LW_ASSIGN_OR_RETURN(Value login, run_begin_login(runtime, begin));
  // The expectation is best effort: a table or record that cannot take it leaves the sign-in as
  // it started.
  if (const Value* id = login.find("login_id"); id != nullptr && id->is_string()) {
    (void)remember_handover_expectation(sign_in_context(*runtime), id->as_string(), copy_handover_fields(record));
  }
  preview.members().push_back({"login", std::move(login)});
  return sorted_object(std::move(preview.members()));
}

}  // namespace lanternwick
