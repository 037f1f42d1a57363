// "balancing.jsonl" of the data folder: the rolling journal of balancing, one compact JSON
// object per line, newest last, at most 1000 lines. Also the figures a planner attaches to a
// move, in the journal's form (members in ascending byte order, non-finite numbers as null).
// Thread-safety: any thread; both routines block on the file. Appends are serialised by one
// process-wide lock around their read, append and write, so two appends never lose each other's
// lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kBalancingJournal[] = "balancing.jsonl";
inline constexpr uint64_t kBalancingJournalLimit = 4'194'304;
inline constexpr size_t kBalancingJournalLines = 1000;

// The demand figures of one group for one provider.
struct GroupFigures {
  uint64_t requests_6h = 0, refusals_6h = 0, refusals_2h = 0;
  double hourly_7d = 0;
};

struct MoveFigures {
  GroupFigures borrower;
  uint64_t borrower_room = 0;
  std::optional<GroupFigures> lender;
  std::optional<uint64_t> lender_room;
  std::optional<double> used_percent;
};

// The feed's figures on one of its moves: the group's fed priority, its usable accounts before
// the move and the number it wants, and, where they apply, the account's room, when it is back,
// and the group it was taken from.
struct FeedFigures {
  uint32_t priority = 0;
  uint64_t ready = 0;
  uint64_t want = 0;
  std::optional<double> used_percent;
  std::optional<int64_t> resets_in;
  std::optional<std::string> source;
  std::optional<uint64_t> source_ready, source_ready_after, ready_after;
};

json::Value group_figures_value(const GroupFigures& figures);
// The journal's "feed" block in its own order (priority, ready, want, then the optional ones as
// the move has them: used_percent, resets_in, source, source_ready, source_ready_after,
// ready_after), absent members left out.
json::Value feed_figures_value(const FeedFigures& figures);
json::Value move_figures_value(const MoveFigures& figures);

// The non-blank lines, oldest first, each without one trailing "\r"; empty when the file is
// missing, unreadable, no regular file or larger than 4 MiB. Never fails.
std::vector<std::string> read_balancing_journal(const std::filesystem::path& data_dir);
// Appends the entries' compact texts, keeps the newest 1000 lines and writes the file privately.
Status append_balancing_log(const std::filesystem::path& data_dir, const std::vector<json::Value>& entries);

}  // namespace lanternwick
