#include "core/accounts/seat_lease.h"

#include "base/json/json_writer.h"
#include "base/clock.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr char kLeaseHeld[] = "This seat is being moved: another transfer of this seat is running; try again once it ends.";

bool valid_seat_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool append_journal(const std::filesystem::path& data_dir, const SeatTransfer& transfer, std::string_view outcome,
                    std::optional<std::string_view> reason, int64_t now) {
  json::Value::Members members;
  members.push_back({"at", json::Value::signed_integer(now)});
  members.push_back({"seat", json::Value::string(transfer.account_id)});
  members.push_back({"kind", json::Value::signed_integer(transfer.kind)});
  members.push_back({"cause", json::Value::string(transfer.reason)});
  members.push_back({"from", json::Value::string(transfer.from_pool)});
  members.push_back({"to", json::Value::string(transfer.to_pool)});
  members.push_back({"same_group", json::Value::boolean(transfer.same_group)});
  members.push_back({"outcome", json::Value::string(std::string(outcome))});
  if (reason) members.push_back({"reason", json::Value::string(std::string(*reason))});
  const std::string line = json::write_value(json::Value::object(std::move(members))) + "\n";
  auto fd = platform::open_file((data_dir / kSeatTransfersJournal).string(),
                                {.access = platform::Access::write, .create = true, .append = true,
                                 .follow_links = false, .mode = 0600});
  return fd.ok() && platform::write_all(fd->get(), line).ok();
}

}  // namespace

SeatTransfer build_balancing_entry(int kind, std::string reason, std::string account_id, std::string from_pool,
                                   std::string to_pool) {
  SeatTransfer transfer;
  transfer.kind = kind;
  transfer.reason = std::move(reason);
  transfer.account_id = std::move(account_id);
  transfer.same_group = from_pool == to_pool;
  transfer.from_pool = std::move(from_pool);
  transfer.to_pool = std::move(to_pool);
  return transfer;
}

SeatLease::SeatLease(std::filesystem::path data_dir, SeatTransfer transfer, UniqueFd fd)
    : data_dir_(std::move(data_dir)), transfer_(std::move(transfer)), fd_(std::move(fd)) {}

SeatLease::~SeatLease() {
  if (!closed_ && fd_.get() >= 0) close(false, system_clock().unix_now_secs());
}

void SeatLease::close(bool succeeded, int64_t now) {
  if (closed_) return;
  closed_ = true;
  if (!append_journal(data_dir_, transfer_, succeeded ? "done" : "failed", std::nullopt, now)) {
    log_event("seat_transfer", {{"outcome", "journal_failed"}});
  }
  (void)fd_.reset();
}

Result<SeatLease> acquire_seat_lease(const std::filesystem::path& data_dir, const SeatTransfer& transfer, int64_t now) {
  const std::filesystem::path folder = data_dir / kSeatLeasesFolder;
  if (!valid_seat_id(transfer.account_id) || !ensure_private_dir(folder.string()).ok()) {
    (void)append_journal(data_dir, transfer, "refused", "lease_held", now);
    return Error{kLeaseHeld};
  }
  auto fd = platform::open_file((folder / (transfer.account_id + ".lock")).string(),
                                {.access = platform::Access::write, .create = true, .follow_links = false,
                                 .mode = 0600});
  if (!fd.ok() || platform::try_lock_exclusive(fd->get()) != platform::LockOutcome::taken) {
    (void)append_journal(data_dir, transfer, "refused", "lease_held", now);
    return Error{kLeaseHeld};
  }
  return SeatLease(data_dir, transfer, std::move(*fd));
}

}  // namespace lanternwick
