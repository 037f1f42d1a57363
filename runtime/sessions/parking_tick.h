// The session-watch tick's parking turn, every five minutes while parking is on: intents of
// parkings that were cut short get their settling line, parked sessions whose wake time has come
// are woken, then idle sessions are parked.
// Thread-safety: no state; the tick's own thread (everything blocks: files, /proc, stops and
// session hosts).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"

namespace lanternwick {

// For each "intent" line of "parking.jsonl" that no later line of its session follows: a copy
// without "phase", with "outcome" "kept" when the session still runs (else "parked") and
// "settled" true.
void settle_interrupted_parkings(const std::filesystem::path& data_folder, const Clock& clock = system_clock());

// Wakes, "by" "schedule", each parked session whose whole-number "wake_at" is not after `now`; a
// wake the disk floor holds back logs "session_wake_held" {"reason":"disk_low"}.
void wake_scheduled_sessions(const std::filesystem::path& data_folder, int64_t now, const Clock& clock);

// The whole turn when parking is on (settings that cannot be read skip it): settling, scheduled
// wakes, then a real parking pass.
void run_parking_turn(const std::filesystem::path& data_folder, int64_t now, const Clock& clock = system_clock());

}  // namespace lanternwick
