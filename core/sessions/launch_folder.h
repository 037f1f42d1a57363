// The reservation of a launch folder: the private folder in which one agent session or sign-in
// is prepared and from which it runs. A starter reserves the folder (".launch-pending" created
// exclusively and holding {"pid":<this process>,"token":<its start time>}), writes its files,
// starts the program, hands the reservation over ({"by":"terminal"|"caller","pid":null}) and
// always releases it; a reservation released without hand-over removes its marker. A stale
// marker is cleared by the next reservation with one "launch_reservation" event.
// Thread-safety: reservations work between all processes of one data folder without a lock:
// exclusive creation decides, and a stale marker is moved to a name unique to this process and
// attempt before it is judged again. Any thread may call; every call blocks on the file system.
#pragma once

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

// The code of the error "Close the existing session before changing its home.": the folder is
// in use, and a managed launch then takes a run-home sibling instead.
inline constexpr char kSessionInUse[] = "session_in_use";

// A held reservation. Move-only; when it goes away without having been handed over it removes
// its marker (failures ignored).
class LaunchReservation {
 public:
  explicit LaunchReservation(std::filesystem::path marker) : marker_(std::move(marker)) {}
  LaunchReservation(LaunchReservation&& other) noexcept;
  LaunchReservation& operator=(LaunchReservation&&) = delete;
  LaunchReservation(const LaunchReservation&) = delete;
  ~LaunchReservation();

  const std::filesystem::path& marker() const { return marker_; }

  // Keeps the marker and rewrites it in place as handed over to the caller (`by_caller`) or to
  // a terminal window. A marker that is gone, not a regular file or cannot be opened is left as
  // it is: a dispatched start has already removed it.
  void hand_over(bool by_caller);

 private:
  std::filesystem::path marker_;
  bool kept_ = false;
};

// Reserves `folder` (which must exist), clearing a stale marker first. Fails with the in-use
// message (code kSessionInUse) when the folder is held or runs a session, or with the state's
// own message when it cannot be read or the marker cannot be written.
Result<LaunchReservation> reserve_launch(const std::filesystem::path& folder, const Clock& clock);

// Succeeds when the folder's marker is not held and its ".session-pid" names no running session.
// Changes nothing.
Status check_launch_folder_free(const std::filesystem::path& folder, const Clock& clock);

// The sibling a managed launch takes when `folder` is busy: its path with ".run-" and 12 fresh
// lower-case hex digits appended.
Result<std::filesystem::path> run_home_sibling(const std::filesystem::path& folder,
                                               RandomSource& random = system_random());

}  // namespace lanternwick
