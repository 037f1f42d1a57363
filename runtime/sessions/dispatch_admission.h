// Admission of a dispatched board start on this computer: the request's wait settings read into
// a start-queue request, then the folder's admission command (for a start that may wait), the
// protected-session registry, the disk floor and the capacity decision, in that order.
// Thread-safety: no state; any thread. The admission command, the registry, the disk and the
// capacity files block, so the dispatch runs these through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kBadPriority[] = "Give the priority as a whole number from 0 to 9.";
inline constexpr char kBadMinutes[] = "Give the queue's minutes as a whole number from 1 to 1440.";
}  // namespace dispatch_message

// A dispatch request's "wait" settings as given.
struct DispatchWait {
  bool queue = false;
  std::optional<int64_t> priority;
  std::optional<int64_t> minutes;
  std::optional<std::string> ticket;
};

// The ticket form when a ticket is named (the ticket checked by `check_request_id`), else the
// queue form when "queue" is set (priority 0 to 9, 0 when not given; minutes 1 to 1440, 360 when
// not given; `id`, the dispatch id or else the board request id, checked by `check_request_id`);
// none when neither is set.
Result<std::optional<StartRequest>> check_queue_request(const DispatchWait& wait, const std::optional<std::string>& id);

// With a request, `admit_dispatched_start`; without one, the disk floor and admission of a board
// start in `working_folder`.
DiskFloorDecision dispatched_start_admission_step(const std::filesystem::path& data_folder,
                                                  const std::optional<StartRequest>& request,
                                                  const std::optional<std::string>& lane,
                                                  const std::string& working_folder, const Clock& clock);

// A ticket goes straight to admission. A queue request first asks the admission command (lane
// "orvane" unless a known lane is given; session the request's id, else "new"; kind "dispatch"),
// and a "defer" answer marks the copy handed on as deferred; then the disk floor and admission.
DiskFloorDecision admit_dispatched_start(const std::filesystem::path& data_folder,
                                         const std::optional<std::string>& lane, const std::string& working_folder,
                                         const StartRequest& request, const Clock& clock);

}  // namespace lanternwick
