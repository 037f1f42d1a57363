#include "runtime/state/balancing_slots.h"

namespace lanternwick {

Result<BalancingSettings> BalancingSlots::read(const std::filesystem::path& data_dir) {
  MutexLock lock(mu_);
  if (cached_) return *cached_;
  LW_ASSIGN_OR_RETURN(BalancingSettings loaded, load_balancing_settings(data_dir));
  cached_ = loaded;
  return loaded;
}

void BalancingSlots::replace(BalancingSettings settings) {
  MutexLock lock(mu_);
  cached_ = std::move(settings);
}

std::optional<json::Value> BalancingSlots::last_report() const {
  MutexLock lock(mu_);
  return last_report_;
}

void BalancingSlots::set_last_report(json::Value report) {
  MutexLock lock(mu_);
  last_report_ = std::move(report);
}

void BalancingSlots::request_step(int64_t now) {
  MutexLock lock(mu_);
  last_request_ = now;
}

bool BalancingSlots::pass_gate(int64_t now) {
  MutexLock lock(mu_);
  const int64_t last = last_step_;
  const bool recent = last != 0 && now >= last && now - last <= 899;
  if (recent && (last_request_ <= last || now - last < 60)) return false;
  last_step_ = now;
  return true;
}

}  // namespace lanternwick
