// Hand-over offers: prepared agent sessions that wait on this computer for one taker, a console
// or the monitor's pass. Each offer is a private compact JSON record "<id>.json" in the data
// folder's "handovers" folder; the one taker creates "<id>.taken" exclusively, makes it durable,
// then reads and removes the record. Readers never report errors: a file that is not a valid
// offer is simply not one. Also the process-wide time a console last polled.
// Thread-safety: the file functions take no lock (the exclusive create decides a take) and may run
// on any thread outside the event loops; the console time is an atomic maximum.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kNotAHandoverId[] = "Not a hand-over id: it looks like ho- and 12 hex digits.";
inline constexpr char kHandoverNotWaiting[] =
    "That hand-over is not waiting any more: another console or Terminal took it, or its offer lapsed.";
inline constexpr uint64_t kHandoverRecordLimit = 16384;
// The entries the hand-over folder may hold before no offer is written to it.
inline constexpr size_t kHandoverFolderLimit = 256;

// The key slot the continuation reported: the machine's own slot (no group) or a group's.
struct HandoverKey {
  std::optional<std::string> group;
  friend bool operator==(const HandoverKey&, const HandoverKey&) = default;
};

struct HandoverOffer {
  std::string id;
  std::string workflow;
  std::string agent;
  std::string account_label;
  std::string dir;
  std::string script;
  std::string offered_until;  // RFC 3339, or "" (never takeable)
  int64_t created_at = 0;
  std::optional<std::string> paid;  // "openrouter" or "api_key_account"
  std::optional<std::string> account;
  std::optional<HandoverKey> key;
  friend bool operator==(const HandoverOffer&, const HandoverOffer&) = default;
};

// "ho-" and 12 lower-case hexadecimal digits.
bool is_handover_id(std::string_view text);

// The folder of the offers in `data_dir`.
std::filesystem::path handovers_folder(const std::filesystem::path& data_dir);

// A record's text: one JSON object whose required members are present once each; unknown
// members are skipped; null counts as absent for "paid", "account" and "key".
std::optional<HandoverOffer> parse_handover(std::string_view text);
// The record as written: compact, members in their order, absent options left out.
std::string handover_record_text(const HandoverOffer& offer);
// The record as a JSON object, the same members.
json::Value handover_json(const HandoverOffer& offer);

// The offer in a record file: a private regular file of at most 16384 bytes whose stem is the
// record's id; none otherwise.
std::optional<HandoverOffer> read_handover(const std::filesystem::path& file);
// Every waiting offer (no ".taken" beside it), by "created_at" then id.
std::vector<HandoverOffer> list_handovers(const std::filesystem::path& data_dir);
// The offer `id` while it waits, without taking it.
std::optional<HandoverOffer> read_handover_file(const std::filesystem::path& data_dir, std::string_view id);
// Takes offer `id` for this caller alone: the marker is created exclusively and made durable,
// then the record is read and removed. The record only while its "offered_until" is later than
// `now`; kNotAHandoverId or kHandoverNotWaiting otherwise.
Result<HandoverOffer> take_handover(const std::filesystem::path& data_dir, std::string_view id, int64_t now);

// Writes the offer as "<id>.json" in the private "handovers" folder (made 0700), with the private
// write: refused for an id of another shape, an id already taken, a folder that cannot be listed
// or holds kHandoverFolderLimit entries or more (whatever they are), paths that are not UTF-8,
// and a record over kHandoverRecordLimit bytes.
Status write_handover(const std::filesystem::path& data_dir, const HandoverOffer& offer);

// The pass's sweep of the hand-over folder at `now`: a ".json" that holds no valid offer, or one
// whose "offered_until" does not parse or has passed, is deleted, and so is a file of another
// extension that holds a valid offer of its own name whose time is up; taken markers and other
// files stay.
// Deletes that fail are left for the next sweep. False when the folder cannot be listed.
bool sweep_handovers(const std::filesystem::path& data_dir, int64_t now);

// When a console last polled (Unix seconds, 0 before any poll); it only moves forward.
int64_t console_seen_at();
void note_console_seen(int64_t now);
// A console polled in the last 120 seconds.
bool console_present(int64_t now);

}  // namespace lanternwick
