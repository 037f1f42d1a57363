#include "runtime/state/runtime_sets.h"

#include <map>

namespace lanternwick {
namespace {

template <class Record, class TimeOf>
std::set<std::string> keys_after(const std::map<std::string, Record>& map, int64_t after, TimeOf time_of) {
  std::set<std::string> keys;
  for (const auto& [key, record] : map) {
    if (time_of(record) > after) keys.insert(key);
  }
  return keys;
}

}  // namespace

std::set<std::string> locked_text_set_a(const Guarded<LimitMap>& limited, int64_t after) {
  auto lock = limited.lock();
  if (lock.poisoned()) return {};
  return keys_after(*lock, after, [](const Limit& limit) { return limit.until; });
}

std::set<std::string> locked_text_set_c(Poisonable<KimiUsageBook>& book, int64_t after) {
  auto lock = book.lock();
  if (lock.poisoned()) return {};
  return keys_after(lock->held_until, after, [](int64_t until) { return until; });
}

void merge_text_set(std::set<std::string>& into, std::set<std::string>&& from) {
  into.merge(from);
  from.clear();
}

}  // namespace lanternwick
