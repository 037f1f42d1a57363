// The seat journal "seats.jsonl": one `Seat` record a line, oldest first, telling what happened
// to this computer's accounts lent to the person's other machines (handed over, granted,
// recalled, lost track of). This module reads it and answers whether an account is granted now:
// the newest "granted" or "recalled" record of the account decides. Readers never fail: a
// missing, oversized or unreadable journal reads as no records, a bad line as no record.
// Thread-safety: pure reads; the writer replaces the file by one rename, so any thread may read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"
#include "core/records/organization_records.h"

namespace lanternwick {

inline constexpr char kSeatJournalFile[] = "seats.jsonl";
inline constexpr uint64_t kSeatJournalLimit = 2097152;
// How far back the grant lookups look.
inline constexpr size_t kSeatLookback = 1000;

// The person's decision that ordered a move.
struct SeatDecision {
  std::string by;
  std::string instruction;
  std::string at;
  std::string source;
  friend bool operator==(const SeatDecision&, const SeatDecision&) = default;
};

struct Seat {
  int64_t at = 0;
  std::string event;  // "handed_over", "granted", "recalled", "recall_unreachable", "unknown"
  std::string account;
  std::string machine;
  std::string pool;
  std::optional<std::string> remote_account;
  std::optional<std::string> sent;
  std::optional<std::string> program;
  std::optional<std::string> data_dir;
  std::optional<uint32_t> lease_hours;
  std::optional<std::string> sender_key;
  std::string ordered_by;  // "operator" or "agent"
  std::optional<SeatDecision> decision;
  friend bool operator==(const Seat&, const Seat&) = default;
};

// Appends one record (its `at` as given) after the newest 999 readable ones, rewriting the file
// in one private write under a process-wide lock; the machine text is cut to 200 characters.
// A journal that is there but cannot be read (too large, unsafe, a read error) is left as it is
// and gets no record. Never fails the caller: a record not written is logged ("seat_record").
void append_seat_record(const std::filesystem::path& data_dir, Seat seat);

// One line of the journal, or why it is no record.
Result<Seat> parse_seat_line(std::string_view line);

// The records as the `seats` answer shows them: each an object of the record's members in the
// journal's order, absent ones left out.
json::Value seat_records_value(const std::vector<Seat>& seats);

// The last `limit` readable records of the folder's journal, oldest first.
std::vector<Seat> read_seats(const std::filesystem::path& data_dir, size_t limit);

// The account's newest "granted" or "recalled" record among the last 1000, when it is a grant;
// the second form only looks at records of `machine`.
std::optional<Seat> last_grant_for_account(const std::filesystem::path& data_dir, std::string_view account);
std::optional<Seat> last_grant_for_account_machine(const std::filesystem::path& data_dir, std::string_view account,
                                                   std::string_view machine);

// The seats of `pool` granted to `machine`: for each account of the group with such a grant,
// its id on that machine (the `DelegatedOut` record's, else the grant's "remote_account") and
// the group the grant names. A grant without either id gives no entry.
std::map<std::string, std::string> granted_seat_groups(const std::filesystem::path& data_dir,
                                                       std::string_view machine, std::string_view pool,
                                                       const std::vector<Account>& accounts,
                                                       const std::map<std::string, DelegatedOut>& delegated_out);

}  // namespace lanternwick
