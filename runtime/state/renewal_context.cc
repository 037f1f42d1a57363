#include "runtime/state/renewal_context.h"

#include <algorithm>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/files/private_storage.h"

namespace lanternwick {

std::string token_fingerprint(std::string_view token) { return sha256_hex(token); }

RenewalContext::RenewalContext(std::shared_ptr<SeenCredentials> seen, const EnvLookup& environment)
    : token_endpoint(endpoint_base(kConsoleEndpoint, kDefaultConsoleBase, environment) + "/v1/oauth/token"),
      profile_endpoint(endpoint_base(kClaudeEndpoint, kDefaultProfileBase, environment) + "/api/oauth/profile"),
      seen_(std::move(seen)) {}

bool RenewalContext::credential_known_dead(AccountStore& store, const std::string& account_id) {
  return seen_->credential_already_refused(store, account_id);
}

void RenewalContext::record_refused_refresh(const std::string& account_id, const std::string& refresh_token) {
  const std::string fingerprint = token_fingerprint(refresh_token);
  seen_->set_renewal_ended(account_id, fingerprint);
  MutexLock file(file_mutex_);
  std::string bytes;
  {
    auto refused = refused_.lock();
    if (refused.poisoned()) return;
    (*refused)[account_id] = fingerprint;
    json::Value::Members members;
    for (const auto& [id, print] : *refused) members.push_back({id, json::Value::string(print)});
    bytes = json::write_value(json::Value::object(std::move(members)));
  }
  if (state_path_) (void)write_private_file(state_path_->string(), bytes);
}

bool RenewalContext::record_refused_sign_in(AccountStore& store, const std::string& account_id,
                                            const std::string& refresh_token) {
  record_refused_refresh(account_id, refresh_token);
  if (!credential_known_dead(store, account_id)) return false;
  record_seat_ended(store, account_id, "renewal");
  return true;
}

void RenewalContext::load_renewal_state(const std::filesystem::path& path) {
  MutexLock file(file_mutex_);
  state_path_ = path;
  auto bytes = read_private_file(path.string(), kRenewalStateLimit);
  if (!bytes.ok()) return;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return;
  std::map<std::string, std::string> entries;
  for (const json::Member& member : value->members()) {
    if (!member.value.is_string()) return;
    entries[member.key] = member.value.as_string();
  }
  auto refused = refused_.lock();
  if (refused.poisoned()) return;
  for (auto& [id, print] : entries) {
    seen_->set_renewal_ended(id, print);
    (*refused)[id] = print;
  }
}

bool RenewalContext::renewal_blocked_recently(int64_t now) {
  auto rejected = client_rejected_at.lock();
  if (rejected.poisoned() || !rejected->first) return false;
  return rejected->second <= now && now - rejected->second < 3600;
}

void RenewalContext::mark_client_rejected(bool rejected, int64_t now) {
  auto slot = client_rejected_at.lock();
  if (slot.poisoned()) return;
  *slot = rejected ? std::pair<bool, int64_t>{true, now} : std::pair<bool, int64_t>{false, 0};
}

void RenewalContext::update_claude_swap_cache(SwapCacheUpdate update) {
  using Form = SwapCacheUpdate::Form;
  std::map<std::string, std::optional<std::string>> fresh;
  if (update.form == Form::rebuild) {
    for (const ExternalSignIn& profile : update.profiles) {
      if (profile.identity.account_id) fresh[*profile.identity.account_id] = profile.identity.email;
    }
  }
  auto table = claude_swap_accounts.lock();
  if (table.poisoned()) return;
  if (update.form == Form::rebuild) {
    for (auto& kept : *table) {
      std::optional<std::string>& email = kept.second;
      if (!email) continue;
      const std::string wanted = ascii_lower(*email);
      const bool unreadable = std::any_of(update.unreadable_emails.begin(), update.unreadable_emails.end(),
                                          [&](const std::string& e) { return ascii_lower(e) == wanted; });
      if (unreadable) fresh.emplace(kept.first, std::move(email));
    }
  }
  *table = std::move(fresh);
}

size_t RenewalContext::claude_swap_count() {
  auto table = claude_swap_accounts.lock();
  return table.poisoned() ? 0 : table->size();
}

void RenewalContext::note_current_sign_in(const ExternalIdentity& identity, int64_t now) {
  if (!identity.account_id) return;
  auto seen = native_seen_at.lock();
  if (!seen.poisoned()) (*seen)[*identity.account_id] = now;
}

std::unique_ptr<RenewalContext> standalone_renewal_state(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<RenewalContext>(std::make_shared<SeenCredentials>());
  state->renewal_switch.store(false);
  state->load_renewal_state(data_dir / kRenewalStateFile);
  return state;
}

size_t RenewalContext::refreshes_in_flight() {
  auto tokens = refreshing_tokens->lock();
  return tokens.poisoned() ? 0 : tokens->size();
}

}  // namespace lanternwick
