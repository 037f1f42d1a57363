#include "runtime/state/kimi_usage_book.h"

#include <algorithm>
#include <optional>

namespace lanternwick {

void record_kimi_reading(KimiUsageBook& book, const std::string& id, const json::Value& windows, int64_t now) {
  std::optional<int64_t> held;
  std::optional<double> peak;
  if (windows.is_array()) {
    for (const auto& window : windows.items()) {
      const json::Value* used = window.is_object() ? window.find("used_percent") : nullptr;
      double percent = 0;
      if (used == nullptr || !used->get_double(percent)) continue;
      peak = peak ? std::max(*peak, percent) : percent;
      if (percent < 100) continue;
      const json::Value* resets = window.find("resets_at");
      int64_t at = 0;
      const int64_t until = resets != nullptr && resets->get_i64(at) && at > now ? at : now + 600;
      held = held ? std::max(*held, until) : until;
    }
  }
  if (held) {
    book.held_until[id] = *held;
  } else {
    book.held_until.erase(id);
  }
  if (peak) book.peak_used_percent[id] = *peak;
}

double kimi_account_figure(Poisonable<KimiUsageBook>& book, const std::string& id) {
  auto locked = book.lock();
  if (locked.poisoned()) return kNoKimiFigure;
  const auto found = locked->peak_used_percent.find(id);
  return found == locked->peak_used_percent.end() ? kNoKimiFigure : found->second;
}

bool kimi_account_held(Poisonable<KimiUsageBook>& book, const std::string& id, int64_t now) {
  auto locked = book.lock();
  if (locked.poisoned()) return false;
  const auto found = locked->held_until.find(id);
  return found != locked->held_until.end() && found->second > now;
}

}  // namespace lanternwick
