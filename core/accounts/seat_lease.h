// The transfer lease of one seat (account) on this computer: a lock file per seat in the data
// folder's "seat-leases" folder, so that a rotation and another transfer of the same seat never
// run together, and the journal "seat-transfers.jsonl" of every transfer's outcome ("refused"
// with reason "lease_held", "done", "failed"). Only this computer's leases are kept here.
// Thread-safety: any thread; each call blocks on the file system. A lease belongs to one holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace lanternwick {

inline constexpr char kSeatLeasesFolder[] = "seat-leases";
inline constexpr char kSeatTransfersJournal[] = "seat-transfers.jsonl";
inline constexpr int kTransferBalancing = 1;
inline constexpr int kTransferRotation = 2;

// One transfer of a seat from a group to a group.
struct SeatTransfer {
  int kind = 0;
  std::string reason;
  std::string account_id;
  std::string from_pool;
  std::string to_pool;
  bool same_group = false;
};

SeatTransfer build_balancing_entry(int kind, std::string reason, std::string account_id, std::string from_pool,
                                   std::string to_pool);

class SeatLease {
 public:
  SeatLease(std::filesystem::path data_dir, SeatTransfer transfer, UniqueFd fd);
  SeatLease(SeatLease&&) noexcept = default;
  SeatLease& operator=(SeatLease&&) = delete;
  // An open lease closes as failed.
  ~SeatLease();

  // Appends the outcome to the journal (once) and frees the lease.
  void close(bool succeeded, int64_t now);

 private:
  std::filesystem::path data_dir_;
  SeatTransfer transfer_;
  UniqueFd fd_;
  bool closed_ = false;
};

// Takes the seat's lease; refused (and journalled) while another transfer of it holds it.
Result<SeatLease> acquire_seat_lease(const std::filesystem::path& data_dir, const SeatTransfer& transfer, int64_t now);

}  // namespace lanternwick
