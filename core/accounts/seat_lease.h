// The transfer lease of one seat (account) on this computer, so that a rotation, a loan between
// groups and a send to another machine of the same seat never run together in any process of the
// data folder. A lease is a file "seat-leases/<seat>.json" ({"id","kind","until"}) made under the
// folder's ".lock"; it runs for 900 seconds from its taking and is never extended, so a lease a
// crashed holder left behind blocks its seat until then and is taken over after (as is one whose
// "until" lies more than 900 seconds ahead). Something other than a file at the lease's path, or
// at the lock's, and a lease folder that is not a folder, refuse with code "lease_damaged" and a
// text that names the path. A transfer that
// names the target group's contexts is checked against the seat's own before it goes ahead.
// Every attempt leaves one "seat-transfer/1" line in "seat-transfers.jsonl": "refused" at the
// start (code "lease_held", "lease_damaged" or the context check's code), else "done" or
// "failed" when it ends.
// The journal is rewritten whole under "seat-transfers.lock" and keeps its newest 1000 lines.
// Thread-safety: any thread; each call blocks on the file system. A lease belongs to one holder.
// The seat-leases lock and the journal lock are file locks, each held for one short step and
// never together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kSeatLeasesFolder[] = "seat-leases";
inline constexpr char kSeatTransfersJournal[] = "seat-transfers.jsonl";
inline constexpr char kSeatTransfersLock[] = "seat-transfers.lock";
inline constexpr size_t kSeatTransfersKept = 1000;
inline constexpr uint64_t kSeatTransfersLimit = 2097152;
inline constexpr int64_t kSeatLeaseSeconds = 900;
inline constexpr char kSeatTransfersUnwritten[] = "seat-transfers.jsonl could not be written";

// What a transfer does to the seat, with the names its journal lines carry.
enum class TransferKind { lend = 0, move = 1, rotation = 2 };
inline constexpr TransferKind kTransferBalancing = TransferKind::lend;
inline constexpr TransferKind kTransferRotation = TransferKind::rotation;
const char* transfer_kind_name(TransferKind kind);

// Where a seat is or goes: a group here, or a group of another machine.
struct SeatPlace {
  std::string pool;
  std::optional<std::string> machine;
};

// The contexts (organization names, or "personal") a seat belongs to, with its isolated ones.
struct SeatContexts {
  std::vector<std::string> names;
  std::vector<std::string> isolated;
};
// The contexts the target group serves; an empty list means they could not be read.
struct GroupContexts {
  std::vector<std::string> names;
  bool isolated = false;
};

// One transfer of a seat.
struct SeatTransfer {
  std::string by;
  std::string account_id;
  SeatPlace from;
  SeatPlace to;
  SeatContexts seat_contexts;
  std::optional<GroupContexts> group_contexts;  // none: no context check runs
  bool placement = false;                       // only the isolation rules are checked
  TransferKind kind = TransferKind::lend;
};

// A transfer between two groups of this computer whose contexts are not read: empty seat
// contexts and present but empty group contexts, so the context check refuses it as unread until
// the caller fills them in (or clears the group's to run no check).
SeatTransfer build_balancing_entry(TransferKind kind, std::string by, std::string account_id, std::string from_pool,
                                   std::string to_pool);

// A running transfer and the lease file it holds.
class SeatLease {
 public:
  SeatLease(std::filesystem::path data_dir, SeatTransfer transfer, std::string id, int64_t until);
  SeatLease(SeatLease&& other) noexcept;
  SeatLease& operator=(SeatLease&&) = delete;
  // An open lease closes as failed, at the system clock's time.
  ~SeatLease();

  // Appends the outcome to the journal (once), then frees the lease file when it is still this
  // lease's (one taken over after its 900 seconds is the new holder's).
  void close(bool succeeded, int64_t now);
  // Names the group the seat goes to here once the change has settled it (a new group's id is
  // known for sure only when it is saved); the outcome line carries it.
  void set_target_pool(std::string pool) { transfer_.to.pool = std::move(pool); }

  const std::string& id() const { return id_; }
  int64_t until() const { return until_; }

 private:
  std::filesystem::path data_dir_;
  SeatTransfer transfer_;
  std::string id_;
  int64_t until_ = 0;
  bool closed_ = false;
};

// Takes the seat's lease (until `now` + 900) and runs the context check; refused (and
// journalled) while another transfer's lease of the seat runs past `now`, on any failure to make
// the lease file, when a path of the lease is damaged, or when the check refuses. The refusal's
// text begins "Seat transfer refused: ".
Result<SeatLease> acquire_seat_lease(const std::filesystem::path& data_dir, const SeatTransfer& transfer, int64_t now);

}  // namespace lanternwick
