#include "app/commands/stop_origin.h"

namespace lanternwick {

std::string_view stop_origin_word(StopOrigin origin) {
  switch (origin) {
    case StopOrigin::person_quit: return "person_quit";
    case StopOrigin::signal: return "signal";
    case StopOrigin::update: return "update";
    case StopOrigin::smoke: return "smoke";
    case StopOrigin::unset: break;
  }
  return "apple_event";
}

int exit_status_of(StopOrigin origin) {
  switch (origin) {
    case StopOrigin::person_quit:
    case StopOrigin::update:
    case StopOrigin::smoke: return 0;
    case StopOrigin::signal:
    case StopOrigin::unset: break;
  }
  return 75;
}

}  // namespace lanternwick
