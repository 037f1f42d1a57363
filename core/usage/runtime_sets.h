// Sets of account ids built from the service's runtime state: the keys of a guarded runtime map
// whose time lies after a given moment, and the merge of two such sets. The rotation, the
// fallback walk, limit evidence and the list of limited accounts combine them.
//
// The runtime state keeps each map behind a `Guarded` (base/guarded.h); a poisoned map counts as
// empty here.
// Thread-safety: the set builders lock one map at a time and only while copying keys, so a caller
// merging several sets never holds two locks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/guarded.h"

namespace lanternwick {

using TextSet = std::unordered_set<std::string>;

// The keys whose record's time (given by `time_of(record)`) is strictly later than `after`.
// A poisoned map gives an empty set.
template <class Record, class TimeOf>
TextSet locked_text_set_a(const Guarded<std::unordered_map<std::string, Record>>& map, int64_t after,
                          TimeOf time_of) {
  TextSet keys;
  auto lock = map.lock();
  if (lock.poisoned()) return keys;
  for (const auto& [key, record] : *lock) {
    if (static_cast<int64_t>(time_of(record)) > after) keys.insert(key);
  }
  return keys;
}

// The keys whose time is strictly later than `after`. A poisoned map gives an empty set.
TextSet locked_text_set_c(const Guarded<std::unordered_map<std::string, int64_t>>& map, int64_t after);

// Moves every text of `from` into `into`; a text already there stays once.
void merge_text_set(TextSet& into, TextSet&& from);

}  // namespace lanternwick
