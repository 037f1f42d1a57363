#include "async/task_context.h"

namespace lanternwick {

namespace {
thread_local const TaskContext* tl_current = nullptr;
}  // namespace

const TaskContext* TaskContext::current() { return tl_current; }

void TaskContext::put_erased(std::type_index type, std::shared_ptr<void> value) {
  for (auto& slot : slots_) {
    if (slot.first == type) {
      slot.second = std::move(value);
      return;
    }
  }
  slots_.emplace_back(type, std::move(value));
}

std::shared_ptr<void> TaskContext::get_erased(std::type_index type) const {
  for (const auto& slot : slots_) {
    if (slot.first == type) return slot.second;
  }
  return nullptr;
}

ScopedTaskContext::ScopedTaskContext(const TaskContext& context) : previous_(tl_current) {
  tl_current = &context;
}

ScopedTaskContext::~ScopedTaskContext() { tl_current = previous_; }

}  // namespace lanternwick
