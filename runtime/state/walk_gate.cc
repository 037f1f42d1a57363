#include "runtime/state/walk_gate.h"

#include <iterator>

namespace lanternwick {

bool WalkGate::open_walk(int64_t now) {
  auto state = state_.lock();
  if (state.poisoned() || now < state->next_walk_at) return false;
  state->next_walk_at = now + kWalkGap;
  return true;
}

bool WalkGate::noted_recently(const std::string& workflow, int64_t now) {
  auto state = state_.lock();
  if (state.poisoned()) return false;
  const auto note = state->walked.find(workflow);
  return note != state->walked.end() && now - note->second < kWalkNoteSeconds;
}

void WalkGate::note_walked_workflow(const std::string& workflow, int64_t now) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  std::erase_if(state->walked, [now](const auto& note) { return now - note.second >= kWalkNoteSeconds; });
  state->walked[workflow] = now;
}

void WalkGate::defer_fallback_walk(int64_t now) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  state->next_walk_at = now + kWalkDeferral;
}

}  // namespace lanternwick
