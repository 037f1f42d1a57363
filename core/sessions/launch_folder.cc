#include "core/sessions/launch_folder.h"

#include <atomic>
#include <utility>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

Error in_use() { return Error{session_message::kInUse, kSessionInUse}; }

// Puts a marker that turned fresh while it was being cleared back under its name; a newer
// marker already there wins (a hard link never overwrites).
void put_back(const fs::path& moved, const fs::path& marker) {
  platform::OsStatus linked = platform::link_file(moved.string(), marker.string());
  if (linked.ok() || linked.error().already_exists()) {
    (void)platform::remove_file(moved.string());
  } else {
    (void)platform::rename_file(moved.string(), marker.string());
  }
}

// Clears the stale marker of `folder`: moves it to a name of this process and attempt, judges it
// again and removes it when still stale.
Status clear_stale_marker(const fs::path& folder, const Clock& clock) {
  static std::atomic<uint64_t> attempts{0};
  const fs::path marker = folder / ".launch-pending";
  const fs::path moved = folder / (".launch-pending.stale-" + std::to_string(platform::current_process_id()) + "-" +
                                   std::to_string(attempts.fetch_add(1)));
  platform::OsStatus renamed = platform::rename_file(marker.string(), moved.string());
  if (!renamed.ok()) return renamed.error().not_found() ? Status() : Status(in_use());
  Result<PendingMarker> again = check_pending_marker(moved, clock);
  if (!again.ok() || again.value().state != PendingState::stale) {
    put_back(moved, marker);
    return in_use();
  }
  (void)platform::remove_file(moved.string());
  log_event("launch_reservation", {{"outcome", "cleared"}, {"reason", again.value().stale_reason}});
  return {};
}

std::string held_marker_text() {
  const int32_t self = platform::current_process_id();
  json::Writer writer;
  writer.begin_object().key("pid").unsigned_integer(static_cast<uint64_t>(self)).key("token");
  if (const std::optional<uint64_t> token = process_start_time(self)) {
    writer.unsigned_integer(*token);
  } else {
    writer.null();
  }
  return std::move(writer.end_object()).take();
}

}  // namespace

LaunchReservation::LaunchReservation(LaunchReservation&& other) noexcept
    : marker_(std::move(other.marker_)), kept_(std::exchange(other.kept_, true)) {}

LaunchReservation::~LaunchReservation() {
  if (!kept_) (void)platform::remove_file(marker_.string());
}

void LaunchReservation::hand_over(bool by_caller) {
  kept_ = true;
  platform::OsResult<platform::FileStatus> status = platform::link_status(marker_.string());
  if (!status.ok() || !status->is_regular()) return;
  platform::OpenOptions options;
  options.access = platform::Access::write;
  options.follow_links = false;
  options.truncate = true;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> fd = platform::open_file(marker_.string(), options);
  if (!fd.ok()) return;
  (void)platform::write_all(fd->get(), by_caller ? R"({"by":"caller","pid":null})" : R"({"by":"terminal","pid":null})");
}

Status check_launch_folder_free(const fs::path& folder, const Clock& clock) {
  Result<PendingMarker> marker = check_launch_folder(folder, clock);
  if (!marker.ok()) return std::move(marker).error();
  if (marker.value().state == PendingState::held) return in_use();
  Result<std::optional<int32_t>> running = read_session_pid(folder, clock);
  if (!running.ok()) return std::move(running).error();
  if (running.value()) return in_use();
  return {};
}

Result<LaunchReservation> reserve_launch(const fs::path& folder, const Clock& clock) {
  Result<PendingMarker> marker = check_launch_folder(folder, clock);
  if (!marker.ok()) return std::move(marker).error();
  if (marker.value().state == PendingState::stale) LW_RETURN_IF_ERROR(clear_stale_marker(folder, clock));
  LW_RETURN_IF_ERROR(check_launch_folder_free(folder, clock));

  const fs::path path = folder / ".launch-pending";
  Result<UniqueFd> created = open_private_new(path.string());
  if (!created.ok()) return in_use();
  LaunchReservation reservation(path);
  if (!platform::write_all(created.value().get(), held_marker_text()).ok()) {
    return Error{session_message::kStateUnavailable};  // the reservation removes the marker
  }
  return reservation;
}

Result<fs::path> run_home_sibling(const fs::path& folder, RandomSource& random) {
  Result<std::string> uuid = new_uuid_v4(random);
  if (!uuid.ok()) return std::move(uuid).error();
  std::string digits;
  for (char c : uuid.value()) {
    if (c != '-' && digits.size() < 12) digits += c;
  }
  fs::path sibling = folder;
  sibling += ".run-" + digits;
  return sibling;
}

}  // namespace lanternwick
