#include "runtime/state/project_watch_state.h"

namespace lanternwick {

bool first_sighting(ProjectWatchState& state, const std::string& text) {
  auto locked = state.first_sightings.lock();
  if (locked.poisoned() || locked->size() >= kFirstSightingsLimit) return false;
  return locked->insert(text).second;
}

}  // namespace lanternwick
