#include "core/usage/usage_due.h"

#include <algorithm>
#include <limits>

#include "base/digest.h"

namespace lanternwick {
namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

bool is_due(const Account& account, UsageMode mode, int64_t now, const DueTests& tests) {
  if (!account.enabled || account.kind != AccountKind::oauth) return false;
  if (const auto& health = account.usage_health) {
    int64_t next = health->next_check_at;
    if (mode == UsageMode::smart) {
      next = saturating_add(next, check_jitter(account.id, health->checked_at, health->next_check_at));
    }
    const bool from_future = saturating_sub(health->checked_at, now) > 60;
    if (now < next && !from_future) return false;
    if (tests.account_held && tests.account_held(account.id)) return false;
  }
  return !(tests.provider_held && tests.provider_held(account.provider));
}

}  // namespace

int64_t check_jitter(const std::string& account_id, int64_t checked_at, int64_t next_check_at) {
  const int64_t interval = std::max<int64_t>(saturating_sub(next_check_at, checked_at), 0);
  if (interval < 120) return 0;
  const int64_t range = std::max<int64_t>(static_cast<int64_t>(static_cast<double>(interval) * 0.15), 18);
  std::string bytes = account_id;
  const auto next = static_cast<uint64_t>(next_check_at);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((next >> shift) & 0xFF));
  const Sha256Digest digest = sha256(bytes);
  uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | digest[static_cast<size_t>(i)];
  const auto span = static_cast<uint64_t>(range) * 2 + 1;
  return static_cast<int64_t>(number % span) - range;
}

UsageDueList usage_due_list(const Snapshot& snapshot, UsageMode mode, int64_t now, const DueTests& tests) {
  UsageDueList out;
  if (mode == UsageMode::on_demand) return out;
  for (const Account& account : snapshot.accounts) {
    if (is_due(account, mode, now, tests)) out.accounts.push_back(account);
  }
  for (const auto& [key, id] : snapshot.routes) out.priority_ids.insert(id);
  for (const Account& account : out.accounts) {
    if (tests.in_use && tests.in_use(account.id)) out.priority_ids.insert(account.id);
  }
  auto key = [&](const Account& account) {
    int klass = 2;
    if (out.priority_ids.contains(account.id)) {
      klass = 0;
    } else if (!account.usage_health ||
               saturating_sub(account.usage_health->next_check_at, account.usage_health->checked_at) < 180) {
      klass = 1;
    }
    const int64_t time = account.usage_health ? account.usage_health->next_check_at : 0;
    return std::pair{klass, time};
  };
  std::stable_sort(out.accounts.begin(), out.accounts.end(),
                   [&](const Account& a, const Account& b) { return key(a) < key(b); });
  return out;
}

}  // namespace lanternwick
