// The unit of request counting and the text key it is counted under. A tally key is the day,
// account, group, client, folder and, when the request carried one, the agent's session id,
// joined by single tabs: "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app\tabc-1". The account
// field is "openrouter" for a request served with the OpenRouter key. Fields are written as they
// are; only the session id is checked, on both sides.
// Thread-safety: plain values and pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// Eleven counters, in the order of the statistics file. Every addition saturates at the largest
// value, so a counter never wraps back to a small number.
struct Tally {
  uint64_t requests = 0;
  uint64_t ok = 0;       // answered 200 to 299
  uint64_t limited = 0;  // answered 429
  uint64_t failed = 0;   // every other outcome, refusals and failed connections (status 0) included
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t cost_micros = 0;     // millionths of a US dollar
  uint64_t cost_estimated = 0;  // requests whose cost is an estimate
  uint64_t mismatched = 0;      // requests whose folder or launch group belongs to another group
  friend bool operator==(const Tally&, const Tally&) = default;
};

// Adds `from` into `into`, field by field, saturating.
void add_tally(Tally& into, const Tally& from);

// 1 to 128 characters, each an ASCII letter, digit, ".", "_" or "-".
bool is_session_id(std::string_view text);

// The UTC day of whole Unix seconds, counted from 1970-01-01 and rounded toward minus infinity.
int64_t unix_day(int64_t unix_secs);

// The UTC date of whole Unix seconds as YYYY-MM-DD (proleptic Gregorian, the day `unix_day`).
std::string day_text(int64_t unix_secs);

struct TallyKeyFields {
  std::string day;
  std::string account;
  std::string pool;
  std::string client;
  std::string folder;   // may be empty
  std::string session;  // empty when the request carried none
};

// The key text: five fields, and a tab and the session id when there is one.
std::string statistics_key(const TallyKeyFields& fields);

// The same fields as texts the caller holds.
struct TallyKeyParts {
  std::string_view day, account, pool, client, folder, session;
};
// The key text of `parts` in place of what `out` held; `out` keeps its capacity, so a caller that
// writes key after key into one text allocates only for a longer key.
void write_statistics_key(const TallyKeyParts& parts, std::string& out);

// Splits a key at every tab. Four fields (day, account, pool, client) and five (with the folder)
// parse; six parse when the sixth is a session id. Anything else is none.
std::optional<TallyKeyFields> split_tab_fields(std::string_view key);

}  // namespace lanternwick
