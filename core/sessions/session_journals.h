// The small journals and records the session code shares with the resume, restart and duty code:
// the resumable-session log "resumable.jsonl" (where a session the system ended on purpose lived,
// so that it can be continued later), the duty officer's journal "duty.jsonl", and the continue
// offers "continue-offers.json" (the vanished sessions the watch offered to continue, and when
// each offer was taken). The readers, the two journals' appends, the offers' writer and the
// journal test live here.
// Thread-safety: no state; any thread. Readers take no lock (every writer replaces its file in
// one rename); whoever changes the offers holds `session_watch_lock()` across the exchange.
// Every call but `record_matches_session` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// The lines of "resumable.jsonl" (private read, at most 1 MiB; a larger or unreadable file has
// none) that are objects with a text "session" and an integer "at" not below `since`, newest
// first and at most one per session: each session's last such line.
std::vector<json::Value> read_resumable_log(const std::filesystem::path& data_folder, int64_t since);

// Every such line, in file order.
std::vector<json::Value> read_resumable_records(const std::filesystem::path& data_folder, int64_t since);

// Appends the record's compact text to "resumable.jsonl" under "resumable.lock", keeping the
// newest 1000 lines within the reader's 1 MiB; failures are not reported.
void append_resumable_log(const std::filesystem::path& data_folder, const json::Value& record);

inline constexpr char kDutyLogFile[] = "duty.jsonl";
// The journal is read whole: its appenders keep its newest 500 records, whatever their size.
inline constexpr uint64_t kDutyLogLimit = std::numeric_limits<uint64_t>::max();

// Every line of "duty.jsonl" that parses as JSON, in file order, read privately and whole,
// invalid UTF-8 replaced; empty for a missing or unreadable file.
std::vector<json::Value> read_duty_log(const std::filesystem::path& data_folder);


// True when `record` is an outcome record (an object with "outcome") whose "session", "action"
// and "pid" equal the intent's as JSON values (a missing key reads as null; integers agree by
// value however they are held; an integer and a float never agree).
bool record_matches_session(const json::Value& record, const json::Value& intent);

// The offers by provider session id; empty for a missing, unsafe, oversized (over 256 KiB) or
// malformed file, or one that is not an object.
std::map<std::string, json::Value> read_continue_offers(const std::filesystem::path& data_folder);

// Stores the offers compactly, keys in byte order; an empty map removes the file. Failures leave
// the old file and are not reported.
void write_continue_offers(const std::filesystem::path& data_folder, const std::map<std::string, json::Value>& offers);

}  // namespace lanternwick
