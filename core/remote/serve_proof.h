// The sender proof of the restricted ssh entry ("ssh-serve"). A machine that sends a seat
// command through another machine's forced "ssh-serve --sender-key K --pool P" entry ends the
// serve line with "--proof AT.NONCE.SIG": its settings signing key (whose public half is K)
// signs the lines "lanternwick-serve/1", K, P, AT, NONCE and the sha256-hex of the inner command
// line and of its standard input. The receiving side believes the sender only after checking
// the signature against K, that AT lies within 300 s of its own clock, and that NONCE was not
// seen before ("serve-nonces.json", at most `kServeNonceCapacity` of them), so a proof is good
// for one command once. A nonce is kept until its recording is 600 s past on the monotonic clock
// and its AT is 600 s past on the wall clock (or, dated ahead of a clock set back, more than the
// 300 s of a proof's reach ahead of it), so that a clock set forward and back cannot let a proof
// in twice and a clock set back keeps no nonce for longer than that. An entry that an older
// version wrote without its recording counts as recorded at the service's start.
// While the nonce file cannot be read, or is full, or its lock cannot be taken, every proof is
// refused: a file that cannot be read is logged once ("serve_nonces_damaged" {"file"}), a full
// memory once ("serve_nonces_full" {"file"}), a lock that cannot be taken once
// ("serve_nonces_lock_failed" {"file", "error"}), and `serve_nonces_view` tells the health summary. `reset_serve_nonces` sets a
// damaged file aside and starts a fresh memory that refuses every proof for as long as a nonce
// is kept, so that no proof the damaged file recorded can be taken again; the file holds when it
// began, so a restart does not end that.
// Thread-safety: any thread and any number of processes; the nonce file's read-check-record runs
// under the lock of "serve-nonces.lock", and so does the reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kServeNoncesFile[] = "serve-nonces.json";
inline constexpr char kServeNoncesLock[] = "serve-nonces.lock";
inline constexpr int64_t kServeProofWindow = 300;
inline constexpr int64_t kServeNonceKeep = 600;
inline constexpr size_t kServeNonceCapacity = 16384;
inline constexpr char kServeProofRefused[] = "The sender's proof does not hold. Nothing changed.";

// The bytes a proof signs.
std::string serve_proof_message(std::string_view sender_key, std::string_view pool, int64_t at,
                                std::string_view nonce, std::string_view inner_line, std::string_view input);

// "AT.NONCE.SIG" for the signing key's 32-byte `seed`; `sender_key` is its public half as base64.
Result<std::string> make_serve_proof(std::string_view seed, std::string_view sender_key, std::string_view pool,
                                     int64_t now, std::string_view inner_line, std::string_view input,
                                     RandomSource& random = system_random());

// Checks `proof` at `clock`'s time and, when it holds, records its nonce; `kServeProofRefused`
// otherwise (a replay included). Nothing is recorded for a proof that does not hold. `started`:
// when the service that checks started, on `clock`'s monotonic clock.
Status verify_serve_proof(const std::filesystem::path& data_dir, std::string_view sender_key, std::string_view pool,
                          std::string_view proof, std::string_view inner_line, std::string_view input,
                          const Clock& clock, std::chrono::steady_clock::time_point started);

// What the nonce memory does with a proof now: takes it (`usable`), or refuses every proof because
// "serve-nonces.lock" cannot be opened or locked (`unlockable`, the system's words in
// `lock_error`), "serve-nonces.json" exists but cannot be read (`damaged`), holds
// `kServeNonceCapacity` nonces still kept (`full`), or began afresh less than a keep ago (`fresh`,
// for at most `seconds_left` more). Opens the lock as a proof does and tries it without waiting
// (held by another process is a proof under way), then reads the file without it; `started` as
// for `verify_serve_proof`.
struct ServeNoncesView {
  enum class State { usable, unlockable, damaged, full, fresh };
  State state = State::usable;
  int64_t seconds_left = 0;
  std::string lock_error;
};
ServeNoncesView serve_nonces_view(const std::filesystem::path& data_dir, const Clock& clock,
                                  std::chrono::steady_clock::time_point started);

// The damaged nonce file set aside as "serve-nonces.json.damaged-NOW" (with "-N" after it when
// that name is taken), and a fresh memory in its place, in one step: proofs are refused until
// `refused_until` (wall-clock Unix seconds) and its monotonic counterpart have passed. Refused
// with the word "not_damaged" while the file reads well (or is missing), and "not_set_aside" when
// the lock cannot be taken (the text names the lock file, the system's words and what to do) or
// the swap fails, the damaged file then left where it was.
struct ServeNoncesReset {
  std::string aside;
  int64_t refused_until = 0;
};
Result<ServeNoncesReset> reset_serve_nonces(const std::filesystem::path& data_dir, const Clock& clock);

}  // namespace lanternwick
