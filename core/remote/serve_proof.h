// The sender proof of the restricted ssh entry ("ssh-serve"). A machine that sends a seat
// command through another machine's forced "ssh-serve --sender-key K --pool P" entry ends the
// serve line with "--proof AT.NONCE.SIG": its settings signing key (whose public half is K)
// signs the lines "lanternwick-serve/1", K, P, AT, NONCE and the sha256-hex of the inner command
// line and of its standard input. The receiving side believes the sender only after checking
// the signature against K, that AT lies within 300 s of its own clock once it holds the nonce
// lock, and that NONCE was not seen before ("serve-nonces.json", at most `kServeNonceCapacity` of
// them), so a proof is good for one command once.
// A nonce is kept until every clock the memory has seen while keeping it reads its AT more than
// 600 s past: its hold, on the monotonic clock, starts at its recording, or later where a wall
// clock set back would reach AT only then, and it goes once 600 s of the hold have passed. So a
// clock set back, forward and back again cannot let a proof in twice. The file keeps the
// monotonic time of its last check ("checked"), so a hold from before the computer last started
// counts as starting at that start; an entry that an older version wrote without its recording
// counts as recorded at the service's start.
// While the nonce file cannot be read, or is full, or its lock cannot be taken within
// `kServeNoncesLockWait`, every proof is refused with a text that says why and what to do on this
// computer: a file that cannot be read is logged once ("serve_nonces_damaged" {"file"}), a full
// memory once ("serve_nonces_full" {"file"}), a lock that cannot be opened or taken once
// ("serve_nonces_lock_failed" {"file", "error"}), one that another process holds once
// ("serve_nonces_lock_held" {"file", "holder"}), and `serve_nonces_view` tells the health summary.
// `reset_serve_nonces` sets a damaged file aside and starts a fresh memory that refuses every
// proof for as long as a nonce is kept, so that no proof the damaged file recorded can be taken
// again; the file holds when it began, so a restart does not end that.
// Thread-safety: any thread and any number of processes; the nonce file's read-check-record runs
// under the lock of "serve-nonces.lock", and so does the reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "platform/file_lock.h"

namespace lanternwick {

inline constexpr char kServeNoncesFile[] = "serve-nonces.json";
inline constexpr char kServeNoncesLock[] = "serve-nonces.lock";
inline constexpr int64_t kServeProofWindow = 300;
inline constexpr int64_t kServeNonceKeep = 600;
inline constexpr size_t kServeNonceCapacity = 16384;
// How long a proof, the health view and the reset wait for a nonce lock another process holds.
inline constexpr std::chrono::seconds kServeNoncesLockWait{5};
inline constexpr char kServeProofRefused[] = "The sender's proof does not hold. Nothing changed.";

// The bytes a proof signs.
std::string serve_proof_message(std::string_view sender_key, std::string_view pool, int64_t at,
                                std::string_view nonce, std::string_view inner_line, std::string_view input);

// "AT.NONCE.SIG" for the signing key's 32-byte `seed`; `sender_key` is its public half as base64.
Result<std::string> make_serve_proof(std::string_view seed, std::string_view sender_key, std::string_view pool,
                                     int64_t now, std::string_view inner_line, std::string_view input,
                                     RandomSource& random = system_random());

// Checks `proof` at `clock`'s time once the nonce lock is taken and, when it holds, records its
// nonce; `kServeProofRefused` when it does not (a replay included), and a text that names this
// computer's nonce memory, why it takes no proof and what to do when that memory cannot be
// locked, read or written, is full or began afresh. Nothing is recorded for a proof that is
// refused. `started`: when the service that checks started, on `clock`'s monotonic clock.
Status verify_serve_proof(const std::filesystem::path& data_dir, std::string_view sender_key, std::string_view pool,
                          std::string_view proof, std::string_view inner_line, std::string_view input,
                          const Clock& clock, std::chrono::steady_clock::time_point started);

// What the nonce memory does with a proof now: takes it (`usable`), or refuses every proof because
// "serve-nonces.lock" cannot be opened or locked (`unlockable`, the system's words in
// `lock_error`; `folder_closed` when nothing stands at its path, so its folder forbids making
// it), another process has held it for `kServeNoncesLockWait` (`held`, by `holders`),
// "serve-nonces.json" exists but cannot be read (`damaged`), holds `kServeNonceCapacity` nonces
// still kept (`full`), or began afresh less than a keep ago (`fresh`, for at most `seconds_left`
// more). Takes the lock as a proof does when its file exists (a missing one is held by nobody and
// is not made), reads the file and lets it be; `started` as for `verify_serve_proof`.
struct ServeNoncesView {
  enum class State { usable, unlockable, held, damaged, full, fresh };
  State state = State::usable;
  int64_t seconds_left = 0;
  std::string lock_error;
  bool folder_closed = false;
  std::vector<platform::LockHolder> holders;  // none when /proc/locks names none
};
ServeNoncesView serve_nonces_view(const std::filesystem::path& data_dir, const Clock& clock,
                                  std::chrono::steady_clock::time_point started);

// Why the lock of a view `unlockable` or `held` cannot be taken, naming `lock_file` ("FILE cannot
// be opened and locked (WORDS)", "FILE cannot be made, as this user may not make files in FOLDER
// (WORDS)", "FILE has been locked by HOLDER for more than 5 seconds"), and what to do, as the start
// of a sentence ("Move aside what stands there (...)", "Let this user make files in FOLDER", "End
// that process").
struct ServeNoncesLockTrouble {
  std::string cause;
  std::string remedy;
};
ServeNoncesLockTrouble serve_nonces_lock_trouble(const ServeNoncesView& view, const std::filesystem::path& lock_file);

// "N more minutes" of a fresh memory's `seconds_left`, rounded, at least "1 more minute".
std::string serve_nonces_minutes_left(int64_t seconds);

// The damaged nonce file set aside as "serve-nonces.json.damaged-NOW" (with "-N" after it when
// that name is taken), and a fresh memory in its place, in one step: proofs are refused until
// `refused_until` (wall-clock Unix seconds) and its monotonic counterpart have passed. Refused
// with the word "not_damaged" while the file reads well (or is missing), and "not_set_aside" when
// the lock cannot be taken within `kServeNoncesLockWait` (the text says why, as
// `serve_nonces_lock_trouble` does, and what to do) or the swap fails, the damaged file then left
// where it was.
struct ServeNoncesReset {
  std::string aside;
  int64_t refused_until = 0;
};
Result<ServeNoncesReset> reset_serve_nonces(const std::filesystem::path& data_dir, const Clock& clock);

}  // namespace lanternwick
