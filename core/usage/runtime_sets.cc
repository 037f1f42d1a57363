#include "core/usage/runtime_sets.h"

namespace lanternwick {

TextSet locked_text_set_c(const Guarded<std::unordered_map<std::string, int64_t>>& map, int64_t after) {
  return locked_text_set_a(map, after, [](int64_t at) { return at; });
}

void merge_text_set(TextSet& into, TextSet&& from) {
  into.reserve(into.size() + from.size());
  while (!from.empty()) into.insert(std::move(from.extract(from.begin()).value()));
}

}  // namespace lanternwick
