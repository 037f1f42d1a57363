// The sender proof of the restricted ssh entry ("ssh-serve"). A machine that sends a seat
// command through another machine's forced "ssh-serve --sender-key K --pool P" entry ends the
// serve line with "--proof AT.NONCE.SIG": its settings signing key (whose public half is K)
// signs the lines "lanternwick-serve/1", K, P, AT, NONCE and the sha256-hex of the inner command
// line and of its standard input. The receiving side believes the sender only after checking
// the signature against K, that AT lies within 300 s of its own clock, and that NONCE was not
// seen before ("serve-nonces.json", at most `kServeNonceCapacity` of them), so a proof is good
// for one command once. A nonce is kept until both its AT and its recording are 600 s past, the
// recording on the monotonic clock, so that a clock set forward and back cannot let a proof in
// twice. While the nonce file cannot be read, or is full, every proof is refused; a file that
// cannot be read is logged once ("serve_nonces_damaged" {"file"}) and `serve_nonces_damaged`
// tells the health summary.
// Thread-safety: any thread and any number of processes; the nonce file's read-check-record runs
// under the lock of "serve-nonces.lock".
#pragma once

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
// otherwise (a replay included). Nothing is recorded for a proof that does not hold.
Status verify_serve_proof(const std::filesystem::path& data_dir, std::string_view sender_key, std::string_view pool,
                          std::string_view proof, std::string_view inner_line, std::string_view input,
                          const Clock& clock);

// True when "serve-nonces.json" exists but cannot be read as the nonce memory (every proof is
// refused then). Reads the file without its lock.
bool serve_nonces_damaged(const std::filesystem::path& data_dir);

}  // namespace lanternwick
