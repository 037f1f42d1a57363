// Capacity signals: "capacity-signals.jsonl" in the data folder, a short history of the moments a
// group's capacity changed (the proxy refused a group's request, a group went over to paid tokens
// or came back, a token request failed, a group had no account). One compact JSON line per
// signal; every record rewrites the file whole, keeping the newest 500 lines and at most 256 KiB.
// `SignalPacing` holds the proxy's per-group times so that "refused", "tokens_failed" and
// "tokens_on" are written at most once per group in 600 seconds; "tokens_off" is not paced.
//
//   SignalPacing pacing(data_folder);                    // one per proxy
//   pacing.signal_refused("default", now);               // 409 "Select a usable account ..."
//   pacing.signal_tokens_failed("default", 402, now);    // the token step's ceiling was reached
//   pacing.signal_tokens_on("default", now);             // the token step served the group
//   pacing.signal_tokens_off("default", now);            // the group's own accounts served again
//
// Recording reads and writes a file: call it on a blocking thread (the bridge), never on a loop.
// Failures are silent by design: no decision depends on the file.
// Thread-safety: any thread. One process-wide lock makes each read-modify-write of the file whole;
// each pacing map has its own lock, held only for one lookup and update, never while writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace lanternwick {

inline constexpr char kCapacitySignalsFile[] = "capacity-signals.jsonl";

struct Signal {
  int64_t at = 0;  // Unix seconds, greater than 0
  std::string kind;  // "refused", "tokens_on", "tokens_off", "no_account" or "tokens_failed"
  std::string pool;  // 1 to 200 of [A-Za-z0-9-.:@_]
  std::optional<std::string> provider;
  std::optional<uint16_t> status;
  std::optional<bool> critical;
  friend bool operator==(const Signal&, const Signal&) = default;
};

bool signal_is_valid(const Signal& signal);

// The valid signals of the file's text, in file order; lines that do not parse or are not valid
// are skipped.
std::vector<Signal> read_capacity_signals(std::string_view text);

// Appends a valid signal to the data folder's file; an invalid one is dropped. Blocking.
void record_capacity_signal(const std::filesystem::path& data_folder, const Signal& signal);

class SignalPacing {
 public:
  static constexpr int64_t kPaceSeconds = 600;

  explicit SignalPacing(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

  // "refused" for the pool, unless one was recorded less than 600 seconds before `at` (a clock
  // that went back records nothing either).
  void signal_refused(const std::string& pool, int64_t at);
  // "tokens_failed" with the status, paced as "refused".
  void signal_tokens_failed(const std::string& pool, uint16_t status, int64_t at);
  // "tokens_on" when the pool was not served by the token step in the last 600 seconds; every
  // call renews the pool's time, so steady service records only the first.
  void signal_tokens_on(const std::string& pool, int64_t at);
  // "tokens_off" when the pool was on tokens; forgets the mark. Not paced.
  void signal_tokens_off(const std::string& pool, int64_t at);
  // Whether the pool is marked as served by the token step: memory only, so a loop may ask
  // before it bridges to `signal_tokens_off`.
  bool tokens_on(const std::string& pool) const;

 private:
  using Times = Guarded<std::map<std::string, int64_t>>;
  void record(const char* kind, const std::string& pool, int64_t at, std::optional<uint16_t> status);
  // True when a signal is due, and marks the pool's time as `at` in that case.
  static bool take_paced_turn(Times& times, const std::string& pool, int64_t at);

  std::filesystem::path data_folder_;
  Times on_;
  // How many pools `on_` marks, kept under its lock: `tokens_on` is asked after every answer,
  // and with no pool marked it answers without the lock every loop would take.
  std::atomic<size_t> marked_on_{0};
  Times failed_;
  Times refused_;
};

}  // namespace lanternwick
