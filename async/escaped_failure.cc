#include "async/escaped_failure.h"

#include <string>

#include "core/log/event_log.h"

namespace lanternwick {

void log_escaped_failure(std::string_view event, std::exception_ptr failure) noexcept {
  std::string what = "unknown";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  log_event(event, {{"outcome", "panicked"}, {"what", what}});
}

}  // namespace lanternwick
