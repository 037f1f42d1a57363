#include "runtime/state/step_lock.h"

#include "core/store/account_store.h"

namespace lanternwick {

StepGuard::StepGuard(AsyncMutex::Guard permit, std::string label, const Clock& clock, EventLog* log)
    : permit_(std::move(permit)), label_(std::move(label)), clock_(&clock), log_(log) {
  acquired_at_ = last_mark_at_ = clock_->steady_now();
}

void StepGuard::mark(std::string stage) {
  const auto now = clock_->steady_now();
  marks_.emplace_back(std::move(stage), whole_millis(now - last_mark_at_));
  last_mark_at_ = now;
}

StepGuard::~StepGuard() {
  if (!permit_) return;  // moved from
  const auto now = clock_->steady_now();
  const auto held = now - acquired_at_;
  if (!marks_.empty()) marks_.emplace_back("rest", whole_millis(now - last_mark_at_));
  if (held >= kStepHeldReport) {
    std::vector<EventField> fields;
    fields.emplace_back("step", label_);
    fields.emplace_back("millis", static_cast<int64_t>(whole_millis(held)));
    for (const auto& [name, millis] : marks_) fields.emplace_back(name, static_cast<int64_t>(millis));
    if (log_) {
      log_->log("transaction_held", fields);
    } else {
      log_event("transaction_held", fields);
    }
  }
  permit_.release();
}

Task<StepGuard> StepLock::acquire(std::string label) {
  auto permit = co_await mutex_.lock();
  co_return StepGuard(std::move(permit), std::move(label), *clock_, log_);
}

}  // namespace lanternwick
