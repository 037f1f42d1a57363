#include "runtime/sessions/session_caches.h"

#include <atomic>

namespace lanternwick {
namespace {

std::atomic<uint64_t> generation{0};

}  // namespace

uint64_t session_cache_generation() { return generation.load(std::memory_order_acquire); }

void clear_session_caches() { generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace lanternwick
