// The gate of the fallback walks, one per running service: no walk starts before `next_walk_at`
// (a walk moves it 60 seconds on, an unreadable workflow list or a walk with nothing stuck 300
// seconds), and a workflow a walk noted is left alone for 900 seconds. Nothing of it is saved.
// Thread-safety: one lock around the whole gate, held for one check, note or deferral and never
// across a wait; with the lock poisoned the gate lets no walk start, counts no workflow as noted
// and does not change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "async/async_sync.h"

namespace lanternwick {

inline constexpr int64_t kWalkGap = 60;
inline constexpr int64_t kWalkDeferral = 300;
inline constexpr int64_t kWalkNoteSeconds = 900;

class WalkGate {
 public:
  // False when `now` is before the next walk (or the lock is poisoned); else moves the next walk
  // to now + 60 and answers true.
  bool open_walk(int64_t now);
  // The workflow was noted less than 900 seconds before `now`.
  bool noted_recently(const std::string& workflow, int64_t now);
  // Drops every note 900 seconds old or older, then notes `workflow` at `now`.
  void note_walked_workflow(const std::string& workflow, int64_t now);
  // No walk before now + 300.
  void defer_fallback_walk(int64_t now);

 private:
  struct State {
    int64_t next_walk_at = 0;
    std::map<std::string, int64_t> walked;
  };
  Poisonable<State> state_;
};

}  // namespace lanternwick
