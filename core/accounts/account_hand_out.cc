#include "core/accounts/account_hand_out.h"

#include <algorithm>
#include <vector>

#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/delegated_seats.h"
#include "core/credentials/credential_rules.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

namespace msg = hand_out_message;

json::Value sign_in_value(const Credential& credential, Provider provider) {
  auto read = json::read_strict(sign_in_document(credential, provider));
  return read.ok() ? std::move(*read) : json::Value();
}

json::Value hand_out_answer(json::Value credential, json::Value::Items left, Provider provider) {
  return json::Value::object({{"credential", std::move(credential)},
                              {"groups_left_without_account", json::Value::array(std::move(left))},
                              {"provider", json::Value::string(std::string(provider_name(provider)))}});
}

void wait_for(const RenewalWait& wait, const Credential& credential) {
  if (wait && credential.refresh_token) wait(*credential.refresh_token);
}

std::optional<std::string> note_of(const Snapshot& s, const std::string& id) {
  auto it = s.locations.find(id);
  if (it == s.locations.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string lent_note(const std::string& borrower_key) {
  std::string kept;
  size_t characters = 0;
  const std::string clean = utf8_lossy(borrower_key);
  for (char32_t c : decode_utf8(clean).value_or(std::u32string())) {
    if (is_control_char(c)) continue;
    if (characters == 40) break;
    append_utf8(kept, c);
    ++characters;
  }
  return std::string(kLentNotePrefix) + std::string(trim_unicode_white_space(kept));
}

Status bring_account_back(AccountStore& store, const std::string& account_id, bool turn_off, int64_t now) {
  LW_RETURN_IF_ERROR(set_account_elsewhere(store, account_id, false, now, std::nullopt));
  if (turn_off) return edit_account(store, account_id, std::nullopt, false);
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* account = find_account(s, account_id);
  if (account && !s.routes.count(route_key(account->provider, account->pool))) {
    (void)select_account_for_transfer(store, account->provider, account->pool, account_id);
  }
  return {};
}

Result<json::Value> hand_out_account(AccountStore& store, const std::string& account_id, const std::string& note,
                                     bool turn_off_on_rollback, int64_t now, const RenewalWait& wait) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* found = find_account(s, account_id);
  if (!found) return Error{"Account not found"};
  const Account account = *found;
  if (is_account_in_cli(store, account_id)) return Error{msg::kOwnToolSignedIn};
  json::Value::Items left;
  for (const auto& [key, id] : s.routes) {
    if (id != account_id) continue;
    const size_t colon = key.find(':');
    const std::string group = colon == std::string::npos ? key : key.substr(colon + 1);
    if (std::optional<Account> replacement = pick_group_replacement(s, account, group, now)) {
      LW_RETURN_IF_ERROR(select_account_for_transfer(store, account.provider, group, replacement->id));
    } else {
      left.push_back(json::Value::string(group));
    }
  }
  LW_RETURN_IF_ERROR(set_account_elsewhere(store, account_id, true, now, note));
  // Every failure from here takes the mark back: a mark without a sign-in handed out would keep
  // the account off here while no other machine holds it.
  auto rollback = [&](const Error& error) -> Error {
    Status back = bring_account_back(store, account_id, turn_off_on_rollback, now);
    return back.ok() ? error : back.error();
  };
  Result<Credential> first = read_account_credential(store, account_id);
  if (!first.ok()) return rollback(first.error());
  wait_for(wait, *first);
  // A renewal that ran during the wait replaced the sign-in: the newest goes.
  Result<Credential> newest = read_account_credential(store, account_id);
  if (!newest.ok()) return rollback(newest.error());
  return hand_out_answer(sign_in_value(*newest, account.provider), std::move(left), account.provider);
}

Result<json::Value> take_back_lent_account(AccountStore& store, const std::string& account_id,
                                           const std::string& document, int64_t now) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* account = find_account(s, account_id);
  const std::optional<std::string> note = note_of(s, account_id);
  if (!account || !s.elsewhere.count(account_id) || !note || !note->starts_with(kLentNotePrefix)) {
    return Error{msg::kNotLent};
  }
  const Provider provider = account->provider;
  LW_ASSIGN_OR_RETURN(Credential stored, read_account_credential(store, account_id));
  if (!stored.refresh_token) return Error{msg::kNotSubscription};
  Result<Credential> given = parse_sign_in_credential(provider, AccountKind::oauth, document);
  if (!given.ok()) return Error{msg::kNotTheLentSignIn};
  if (given->account_id && stored.account_id && *given->account_id != *stored.account_id) {
    return Error{msg::kNotTheLentSignIn};
  }
  bool renewed = false;
  if (!given->refresh_token || *given->refresh_token != *stored.refresh_token) {
    // Only while the stored sign-in is still the one read above: a renewal here wins.
    if (!update_account_credential(store, provider, *stored.refresh_token, *given).ok()) {
      return Error{msg::kNotTheLentSignIn};
    }
    renewed = true;
  }
  LW_RETURN_IF_ERROR(bring_account_back(store, account_id, false, now));
  return json::Value::object({{"renewed_there", json::Value::boolean(renewed)}, {"returned", json::Value::boolean(true)}});
}

Result<json::Value> run_surrender_account(AccountStore& store, const std::string& account_id, bool undo, int64_t now,
                                          const RenewalWait& wait) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  if (s.delegated.count(account_id)) return Error{msg::kDelegatedSeat};
  if (undo) {
    if (!s.elsewhere.count(account_id)) return json::Value::object({{"restored", json::Value::boolean(false)}});
    const std::optional<std::string> note = note_of(s, account_id);
    if (!note || (*note != kCalledBackNote && *note != kCalledBackOffNote)) return Error{msg::kNoCallBackMark};
    LW_RETURN_IF_ERROR(bring_account_back(store, account_id, *note == kCalledBackOffNote, now));
    return json::Value::object({{"restored", json::Value::boolean(true)}});
  }
  const Account* account = find_account(s, account_id);
  if (!account) return Error{"Account not found"};
  if (account->kind != AccountKind::oauth) return Error{msg::kNotSubscription};
  if (s.elsewhere.count(account_id)) return Error{msg::kElsewhereOrOff};
  const bool was_on = account->enabled;
  return hand_out_account(store, account_id, was_on ? kCalledBackNote : kCalledBackOffNote, !was_on, now, wait);
}

Result<json::Value> run_surrender_delegated(AccountStore& store, const std::string& account_id,
                                            const std::string& sender_key, bool undo, const RenewalWait& wait) {
  if (undo) {
    LW_RETURN_IF_ERROR(surrender_delegated_seat(store, account_id, sender_key, true));
    return json::Value::object({{"restored", json::Value::boolean(true)}});
  }
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* account = find_account(s, account_id);
  if (!account) return Error{msg::kNoSeat};
  const Provider provider = account->provider;
  LW_ASSIGN_OR_RETURN(std::optional<Credential> handed, surrender_delegated_seat(store, account_id, sender_key, false));
  if (!handed) {
    return json::Value::object({{"credential", json::Value()},
                                {"groups_left_without_account", json::Value::array()},
                                {"lease_ended", json::Value::boolean(true)},
                                {"provider", json::Value::string(std::string(provider_name(provider)))}});
  }
  wait_for(wait, *handed);
  LW_ASSIGN_OR_RETURN(Credential newest, read_account_credential(store, account_id));
  return hand_out_answer(sign_in_value(newest, provider), {}, provider);
}

}  // namespace lanternwick
