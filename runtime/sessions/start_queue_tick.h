// The session-watch tick's upkeep of the start queue, which nothing else moves forward while no
// new start arrives: the refused board dispatches marked freed once room is back; the admission hook asked whether ordinary starts must wait (a "defer" kept
// for its retry time), stale ready places taken back or expired, and waiting tickets granted a
// place (at most four a run, each lane in its order) with a pending start in "board-pending.json";
// then, when the queue moved or the pool-hour record is due, the capacity answer, the hour's pool
// figures and the capacity breach record.
// Thread-safety: any thread; the admission cache is process-wide behind its own lock; the queue
// work holds "board-pool.lock". Blocks on files, /proc and the admission hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

struct QueueMoves {
  uint64_t granted = 0;
  uint64_t expired = 0;
  uint64_t requeued = 0;
};

// Marks the recorded dispatch refusals freed ("freed_at" now) when a board start would find room
// again: only for a record not freed yet whose newest refusal is less than an hour old or that
// still counts waiting requests, and only on a complete `document`. Without "dispatch-refusals.json"
// nothing is locked or written.
void free_refusals_when_room(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                             const Clock& clock);

// One run's queue work over the scan's session `document` (the caller runs it only for a complete
// scan); logs "start_queue" {"outcome"} per ticket made ready, then expired, then requeued.
QueueMoves keep_start_queue(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                            const Clock& clock = system_clock());

// When `moves` holds any move, no pool-hour sample was taken in this process, the last is 300 s
// old or from another clock hour: the capacity answer (the capacity summary with the queue's
// "queue", and the document's "sessions" and "degraded"), sampled into the pool hours and, when
// it is not degraded, kept as the open capacity breach or its end. None when not due.
std::optional<json::Value> sample_pool_hours(const std::filesystem::path& data_folder, int64_t now,
                                             const json::Value& document, const QueueMoves& moves,
                                             const Clock& clock);

}  // namespace lanternwick
