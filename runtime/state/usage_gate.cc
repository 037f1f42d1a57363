#include "runtime/state/usage_gate.h"

#include <algorithm>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "runtime/state/holds_file.h"

namespace lanternwick {
namespace {

constexpr uint64_t kHoldsFileLimit = 262'144;
constexpr int64_t kRecentWindow = 3599;

std::optional<std::map<std::string, Hold>> parse_holds_file(std::string_view bytes) {
  auto value = json::read_strict(bytes);
  if (!value.ok()) return std::nullopt;
  auto top = holds_file::record(*value, {"version", "holds"});
  uint64_t version = 0;
  if (!top || !(*top)[0]->get_u64(version) || version != 1 || !(*top)[1]->is_object()) return std::nullopt;
  std::map<std::string, Hold> out;
  for (const auto& member : (*top)[1]->members()) {
    auto fields = holds_file::record(member.value, {"not_before", "recorded_at", "credential"});
    Hold hold;
    if (!fields || !(*fields)[0]->get_i64(hold.not_before) || !(*fields)[1]->get_i64(hold.recorded_at) ||
        !(*fields)[2]->is_string()) {
      return std::nullopt;
    }
    hold.credential = (*fields)[2]->as_string();
    out[member.key] = std::move(hold);
  }
  return out;
}

std::string write_holds_file(const std::map<std::string, Hold>& holds) {
  std::string out = R"({"version":1,"holds":{)";
  bool first = true;
  for (const auto& [id, hold] : holds) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, id);
    out += R"(:{"not_before":)" + std::to_string(hold.not_before) + R"(,"recorded_at":)" +
           std::to_string(hold.recorded_at) + R"(,"credential":)";
    json::append_quoted(out, hold.credential);
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace

std::string hold_credential_digest(const Credential& credential) {
  std::string bytes = credential.access_token;
  const uint64_t expiry = credential.expires_at ? static_cast<uint64_t>(*credential.expires_at) : 0;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((expiry >> shift) & 0xff));
  return sha256_hex(bytes).substr(0, 32);
}

void UsageGate::emit(std::string_view name, std::initializer_list<EventField> fields) {
  if (log_) {
    log_->log(name, std::span<const EventField>(fields.begin(), fields.size()));
  } else {
    log_event(name, fields);
  }
}

std::shared_ptr<UsageGate> load_usage_holds(const std::filesystem::path& holds_path, int64_t now, EventLog* log) {
  auto gate = std::make_shared<UsageGate>(log);
  gate->budget_.load_provider_holds(holds_path.parent_path() / kUsageProviderHoldsFile, now);
  {
    MutexLock lock(gate->path_mutex_);
    gate->holds_path_ = holds_path;
  }
  auto bytes = read_private_file(holds_path.string(), kHoldsFileLimit);
  if (!bytes.ok()) return gate;
  auto parsed = parse_holds_file(*bytes);
  if (!parsed) {
    gate->emit("usage_holds_unreadable", {{"outcome", "ignored"}});
    return gate;
  }
  std::map<std::string, Hold> kept;
  for (auto& [id, hold] : *parsed) {
    if (hold.not_before <= hold.recorded_at) continue;
    const int64_t cap = std::min(add_secs(hold.recorded_at, kLongestHold), hold.not_before);
    if (!(cap > now || hold.recorded_at > add_secs(now, 60))) continue;
    hold.not_before = cap;
    kept[id] = hold;
  }
  {
    MutexLock lock(gate->recent_mutex_);
    for (const auto& [id, hold] : kept) gate->recent_holds_[id] = std::min(hold.recorded_at, now);
  }
  const bool dropped = kept.size() < parsed->size();
  uint64_t generation = 0;
  {
    MutexLock lock(gate->holds_mutex_);
    gate->holds_ = kept;
    if (dropped) generation = ++gate->generation_;
  }
  if (dropped) gate->save(std::move(kept), generation);
  return gate;
}

std::shared_ptr<CheckLock> UsageGate::check_lock(const std::string& account_id) {
  MutexLock lock(check_locks_mutex_);
  auto& slot = check_locks_[account_id];
  if (!slot) slot = std::make_shared<CheckLock>();
  return slot;
}

bool UsageGate::has_usage_hold(const std::string& account_id) {
  MutexLock lock(holds_mutex_);
  return holds_.contains(account_id);
}

bool UsageGate::test_hold(const std::string& account_id, const Credential* credential, int64_t now) {
  bool held = false;
  std::optional<std::pair<std::map<std::string, Hold>, uint64_t>> copy;
  {
    MutexLock lock(holds_mutex_);
    auto it = holds_.find(account_id);
    if (it == holds_.end()) return false;
    Hold& hold = it->second;
    bool changed = false;
    if (credential && hold.credential != hold_credential_digest(*credential)) {
      holds_.erase(it);
      changed = true;
    } else {
      if (hold.recorded_at > add_secs(now, 60)) {
        const int64_t remaining =
            hold.not_before > hold.recorded_at ? std::min(sub_secs(hold.not_before, hold.recorded_at), kLongestHold) : 0;
        hold.recorded_at = now;
        hold.not_before = add_secs(now, remaining);
        changed = true;
      }
      held = now < hold.not_before;
      if (!held) {
        holds_.erase(it);
        changed = true;
      }
    }
    if (changed) copy.emplace(holds_, ++generation_);
  }
  if (copy) save(std::move(copy->first), copy->second);
  return held;
}

bool UsageGate::usage_hold_active_for(const std::string& account_id, const Credential& credential, int64_t now) {
  return test_hold(account_id, &credential, now);
}

bool UsageGate::usage_hold_active(const std::string& account_id, int64_t now) {
  return test_hold(account_id, nullptr, now);
}

void UsageGate::hold_account_usage(const std::string& account_id, const Credential& credential, int64_t now,
                                   int64_t until) {
  std::map<std::string, Hold> copy;
  uint64_t generation = 0;
  {
    MutexLock lock(holds_mutex_);
    std::erase_if(holds_, [&](const auto& entry) { return entry.second.not_before <= now; });
    holds_[account_id] = Hold{until, now, hold_credential_digest(credential)};
    generation = ++generation_;
    copy = holds_;
  }
  {
    MutexLock lock(recent_mutex_);
    recent_holds_[account_id] = now;
  }
  save(std::move(copy), generation);
}

std::set<std::string> UsageGate::recent_usage_holds(int64_t now) {
  MutexLock lock(recent_mutex_);
  std::set<std::string> out;
  for (auto it = recent_holds_.begin(); it != recent_holds_.end();) {
    if (it->second > now) it->second = now;
    if (sub_secs(now, it->second) > kRecentWindow) {
      it = recent_holds_.erase(it);
    } else {
      out.insert(it->first);
      ++it;
    }
  }
  return out;
}

void UsageGate::forget_accounts_except(const std::set<std::string>& ids) {
  auto gone = [&](const auto& entry) { return !ids.contains(entry.first); };
  {
    MutexLock lock(check_locks_mutex_);
    std::erase_if(check_locks_, gone);
  }
  {
    MutexLock lock(recent_mutex_);
    std::erase_if(recent_holds_, gone);
  }
  std::optional<std::pair<std::map<std::string, Hold>, uint64_t>> copy;
  {
    MutexLock lock(holds_mutex_);
    if (std::erase_if(holds_, gone) > 0) copy.emplace(holds_, ++generation_);
  }
  if (copy) save(std::move(copy->first), copy->second);
}

std::map<std::string, Hold> UsageGate::holds() const {
  MutexLock lock(holds_mutex_);
  return holds_;
}

void UsageGate::save(std::map<std::string, Hold> copy, uint64_t generation) {
  std::optional<std::filesystem::path> path;
  {
    MutexLock lock(path_mutex_);
    path = holds_path_;
  }
  if (!path) return;
  MutexLock lock(saved_mutex_);
  if (generation <= saved_generation_) return;
  if (write_private_file(path->string(), write_holds_file(copy)).ok()) {
    saved_generation_ = generation;
  } else {
    emit("usage_holds_unsaved", {{"outcome", "memory_only"}});
  }
}

}  // namespace lanternwick
