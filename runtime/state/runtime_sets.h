// The sets of account ids that the rotation, the fallback walk, the chains answer and the list of
// limited accounts build out of the runtime state: the keys of a guarded map whose time lies after
// a moment, and the union of two such sets. A lock left poisoned by a failed holder gives an empty
// set and stays usable for the next call.
// Thread-safety: any thread. Each builder takes one lock, only while it copies keys, so a caller
// that merges several sets never holds two locks at once.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "async/async_sync.h"
#include "base/guarded.h"
#include "core/limits/limit_evidence.h"
#include "runtime/state/kimi_usage_book.h"

namespace lanternwick {

// The accounts whose recorded limit ends strictly later than `after`.
std::set<std::string> locked_text_set_a(const Guarded<LimitMap>& limited, int64_t after);

// The Kimi Code accounts that the book holds out of quota until strictly later than `after`.
std::set<std::string> locked_text_set_c(Poisonable<KimiUsageBook>& book, int64_t after);

// Moves every id of `from` into `into`; an id already there stays once.
void merge_text_set(std::set<std::string>& into, std::set<std::string>&& from);

}  // namespace lanternwick
