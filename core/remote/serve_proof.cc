#include "core/remote/serve_proof.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "base/base64.h"
#include "base/digest.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

// The file never holds more than `kServeNonceCapacity` entries of about 60 bytes each, so a
// whole file always fits the read limit.
constexpr uint64_t kNoncesLimit = 1048576;

int64_t steady_seconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// True when `later` lies more than `span` (not negative) past `earlier`, for any two values.
bool more_than_past(int64_t earlier, int64_t later, int64_t span) {
  return later > earlier && static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier) > static_cast<uint64_t>(span);
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Why the lock file could not be locked: the system's words for it.
struct LockFailure {
  std::string cause;
};

// The lock file, opened as every process opens it (made when missing), or why it cannot be.
std::variant<UniqueFd, LockFailure> open_nonces_lock(const std::filesystem::path& data_dir) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file((data_dir / kServeNoncesLock).string(), options);
  if (!fd.ok()) return LockFailure{std::system_category().message(fd.error().number)};
  return std::move(*fd);
}

constexpr char kLockRefused[] = "the system refused the lock";

// The lock every process takes around the nonce file's read-check-record, waiting for it.
std::variant<UniqueFd, LockFailure> lock_nonces(const std::filesystem::path& data_dir) {
  auto opened = open_nonces_lock(data_dir);
  if (auto* fd = std::get_if<UniqueFd>(&opened)) {
    if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return LockFailure{kLockRefused};
  }
  return opened;
}

// What the memory keeps of one nonce: its proof's time, and when it was recorded on the
// computer's monotonic clock (whole seconds since the computer started).
struct KeptNonce {
  int64_t at = 0;
  int64_t seen = 0;
};

// The member of a memory begun afresh: [BEGAN, SEEN], kept as a nonce is (an older reader takes
// it for one). While it is kept, every proof is refused.
constexpr std::string_view kFreshMemory = "fresh_memory";

struct NonceMemory {
  std::map<std::string, KeptNonce> nonces;
  std::optional<KeptNonce> fresh;
};

// An entry may go once it is old on the monotonic clock, which no setting of the clock moves: as
// old as the time since its recording, or, recorded before the computer last started, at least
// as old as the time since that start. Its proof's time must then lie past the keep on the wall
// clock too, so that a wall clock set forward and back again cannot make the memory forget a
// proof it could still take; or, when it lies ahead of a wall clock set back since, further
// ahead than any proof is taken, so that such a clock neither keeps the entry until it catches
// up nor lets its proof in.
bool past_keep(const KeptNonce& kept, int64_t now, int64_t steady_now) {
  const bool old = kept.seen <= steady_now ? more_than_past(kept.seen, steady_now, kServeNonceKeep)
                                           : steady_now > kServeNonceKeep;
  if (!old) return false;
  return kept.at > now ? more_than_past(now, kept.at, kServeProofWindow) : more_than_past(kept.at, now, kServeNonceKeep);
}

// At most how many seconds more `past_keep` holds the entry while the clocks run on together.
int64_t seconds_kept(const KeptNonce& kept, int64_t now, int64_t steady_now) {
  if (past_keep(kept, now, steady_now)) return 0;
  int64_t left = 0;
  const int64_t since = kept.seen <= steady_now ? kept.seen : 0;
  if (!more_than_past(since, steady_now, kServeNonceKeep)) left = kServeNonceKeep + 1 - (steady_now - since);
  if (kept.at > now ? !more_than_past(now, kept.at, kServeProofWindow) : !more_than_past(kept.at, now, kServeNonceKeep)) {
    left = std::max(left, kept.at + kServeNonceKeep + 1 - now);
  }
  return left;
}

// One member's [AT, SEEN], or AT alone as an older memory wrote it (recorded, then, at the
// service's `started`); none for any other value.
std::optional<KeptNonce> read_kept(const json::Value& value, int64_t started) {
  KeptNonce kept{.seen = started};
  if (value.is_array()) {
    const json::Value::Items& pair = value.items();
    if (pair.size() != 2 || !pair[0].is_integer() || !pair[0].get_i64(kept.at) || !pair[1].is_integer() ||
        !pair[1].get_i64(kept.seen)) {
      return std::nullopt;
    }
    return kept;
  }
  if (!value.is_integer() || !value.get_i64(kept.at)) return std::nullopt;
  return kept;
}

// Nonce to what is kept of it: {"NONCE": [AT, SEEN]}, or {"NONCE": AT} as an older memory wrote
// it, with the fresh memory's member when it has one. No file is an empty memory; a file that
// cannot be read or is damaged gives none, and then no proof can be told from a replay.
std::optional<NonceMemory> read_nonces(const std::filesystem::path& file, int64_t started) {
  NonceMemory memory;
  auto present = platform::link_status(file.string());
  if (!present.ok() && present.error().not_found()) return memory;
  auto text = read_private_file(file.string(), kNoncesLimit);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  for (const json::Member& m : value->members()) {
    std::optional<KeptNonce> kept = read_kept(m.value, started);
    if (!kept) return std::nullopt;
    if (m.key == kFreshMemory) {
      memory.fresh = *kept;
    } else {
      memory.nonces.insert_or_assign(m.key, *kept);
    }
  }
  return memory;
}

// The memory as it stands at `now`: the entries past their keep let go.
void prune(NonceMemory& memory, int64_t now, int64_t steady_now) {
  std::erase_if(memory.nonces, [&](const auto& entry) { return past_keep(entry.second, now, steady_now); });
  if (memory.fresh && past_keep(*memory.fresh, now, steady_now)) memory.fresh.reset();
}

std::string memory_text(const NonceMemory& memory) {
  json::Writer w;
  w.begin_object();
  if (memory.fresh) w.key(kFreshMemory).begin_array().integer(memory.fresh->at).integer(memory.fresh->seen).end_array();
  for (const auto& [name, kept] : memory.nonces) w.key(name).begin_array().integer(kept.at).integer(kept.seen).end_array();
  w.end_object();
  return std::move(w).take();
}

// A memory that cannot be read refuses every proof until the person sets it aside, and a full
// one until its nonces are old: each said once in the log of this process (again only after the
// memory took a proof meanwhile), and in `health` for as long as it lasts.
std::atomic<bool> damage_noted{false};
std::atomic<bool> fullness_noted{false};
std::atomic<bool> lock_failure_noted{false};

void note_lock_failure(const std::filesystem::path& data_dir, const LockFailure& failure) {
  if (!lock_failure_noted.exchange(true)) {
    log_event("serve_nonces_lock_failed", {{"file", (data_dir / kServeNoncesLock).string()}, {"error", failure.cause}});
  }
}

void note_damaged_memory(const std::filesystem::path& file) {
  if (!damage_noted.exchange(true)) log_event("serve_nonces_damaged", {{"file", file.string()}});
}

void note_full_memory(const std::filesystem::path& file) {
  if (!fullness_noted.exchange(true)) log_event("serve_nonces_full", {{"file", file.string()}});
}

}  // namespace

std::string serve_proof_message(std::string_view sender_key, std::string_view pool, int64_t at,
                                std::string_view nonce, std::string_view inner_line, std::string_view input) {
  std::string message = "lanternwick-serve/1\n";
  message.append(sender_key).append("\n").append(pool).append("\n").append(std::to_string(at)).append("\n");
  message.append(nonce).append("\n").append(sha256_hex(inner_line)).append("\n").append(sha256_hex(input));
  return message;
}

Result<std::string> make_serve_proof(std::string_view seed, std::string_view sender_key, std::string_view pool,
                                     int64_t now, std::string_view inner_line, std::string_view input,
                                     RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  if (!random.fill(bytes)) return Error{"No random bytes for the sender's proof."};
  const std::string nonce = hex_lower(bytes);
  auto signature = ed25519_sign(seed, serve_proof_message(sender_key, pool, now, nonce, inner_line, input));
  if (!signature) return Error{"The sender's proof could not be signed."};
  return std::to_string(now) + "." + nonce + "." + base64_encode(*signature);
}

Status verify_serve_proof(const std::filesystem::path& data_dir, std::string_view sender_key, std::string_view pool,
                          std::string_view proof, std::string_view inner_line, std::string_view input,
                          const Clock& clock, std::chrono::steady_clock::time_point started) {
  const int64_t now = clock.unix_now_secs();
  const size_t first = proof.find('.');
  const size_t second = first == std::string_view::npos ? first : proof.find('.', first + 1);
  if (second == std::string_view::npos) return Error{kServeProofRefused};
  const std::string_view at_text = proof.substr(0, first);
  const std::string_view nonce = proof.substr(first + 1, second - first - 1);
  int64_t at = 0;
  auto [end, ec] = std::from_chars(at_text.data(), at_text.data() + at_text.size(), at);
  if (ec != std::errc() || end != at_text.data() + at_text.size() || at_text.empty() || at_text.front() == '-' ||
      nonce.size() != 32 || !lower_hex(nonce)) {
    return Error{kServeProofRefused};
  }
  if (at > now ? at - now > kServeProofWindow : now - at > kServeProofWindow) return Error{kServeProofRefused};
  const auto key = base64_decode_strict(sender_key);
  const auto signature = base64_decode_strict(proof.substr(second + 1));
  if (!key || !signature ||
      !ed25519_verify(*key, serve_proof_message(sender_key, pool, at, nonce, inner_line, input), *signature)) {
    return Error{kServeProofRefused};
  }

  // Two entries running at once must not both take one proof: the read, the check and the
  // record are one step under the file lock.
  auto held = lock_nonces(data_dir);
  if (auto* failure = std::get_if<LockFailure>(&held)) {
    note_lock_failure(data_dir, *failure);
    return Error{kServeProofRefused};
  }
  lock_failure_noted.store(false);
  const std::filesystem::path file = data_dir / kServeNoncesFile;
  std::optional<NonceMemory> memory = read_nonces(file, steady_seconds(started));
  if (!memory) {
    note_damaged_memory(file);
    return Error{kServeProofRefused};
  }
  damage_noted.store(false);
  const int64_t steady_now = steady_seconds(clock.steady_now());
  prune(*memory, now, steady_now);
  // A memory begun afresh cannot tell which proofs the one set aside took.
  if (memory->fresh) return Error{kServeProofRefused};
  // A full memory refuses rather than forgets a nonce whose proof could still be replayed.
  if (memory->nonces.size() >= kServeNonceCapacity) {
    note_full_memory(file);
    return Error{kServeProofRefused};
  }
  if (!memory->nonces.emplace(std::string(nonce), KeptNonce{at, steady_now}).second) {
    return Error{kServeProofRefused};
  }
  // A nonce that cannot be kept cannot be refused next time: the proof is refused with it.
  if (!write_private_file(file.string(), memory_text(*memory)).ok()) return Error{kServeProofRefused};
  fullness_noted.store(false);
  return {};
}

ServeNoncesView serve_nonces_view(const std::filesystem::path& data_dir, const Clock& clock,
                                  std::chrono::steady_clock::time_point started) {
  // Every proof takes the lock first: one that cannot be taken refuses them all. A lock another
  // process holds for a moment is a proof under way, not a fault.
  auto lock = open_nonces_lock(data_dir);
  if (auto* failure = std::get_if<LockFailure>(&lock)) {
    return {.state = ServeNoncesView::State::unlockable, .lock_error = failure->cause};
  }
  if (platform::try_lock_exclusive(std::get<UniqueFd>(lock).get()) == platform::LockOutcome::failed) {
    return {.state = ServeNoncesView::State::unlockable, .lock_error = kLockRefused};
  }
  std::optional<NonceMemory> memory = read_nonces(data_dir / kServeNoncesFile, steady_seconds(started));
  if (!memory) return {.state = ServeNoncesView::State::damaged};
  const int64_t now = clock.unix_now_secs();
  const int64_t steady_now = steady_seconds(clock.steady_now());
  prune(*memory, now, steady_now);
  if (memory->fresh) {
    return {.state = ServeNoncesView::State::fresh, .seconds_left = seconds_kept(*memory->fresh, now, steady_now)};
  }
  if (memory->nonces.size() >= kServeNonceCapacity) return {.state = ServeNoncesView::State::full};
  return {};
}

Result<ServeNoncesReset> reset_serve_nonces(const std::filesystem::path& data_dir, const Clock& clock) {
  auto held = lock_nonces(data_dir);
  if (auto* failure = std::get_if<LockFailure>(&held)) {
    return Error{"The memory of the other machines' proofs could not be locked: " +
                     (data_dir / kServeNoncesLock).string() + " cannot be opened and locked (" + failure->cause +
                     "). Nothing changed. Move aside what stands there (it must be a file this user may open, not a "
                     "folder), then run this again.",
                 "not_set_aside"};
  }
  const std::filesystem::path file = data_dir / kServeNoncesFile;
  if (read_nonces(file, 0)) {
    return Error{"The memory of the other machines' proofs reads well: there is nothing to set aside.", "not_damaged"};
  }
  const int64_t now = clock.unix_now_secs();
  std::string aside = file.string() + ".damaged-" + std::to_string(now);
  for (int n = 1; platform::link_status(aside).ok(); ++n) {
    aside = file.string() + ".damaged-" + std::to_string(now) + "-" + std::to_string(n);
  }
  // The fresh memory is written under the name the damaged file goes to, and the two trade
  // places in one step: no moment leaves the folder without a memory that refuses.
  NonceMemory fresh;
  fresh.fresh = KeptNonce{now, steady_seconds(clock.steady_now())};
  if (!write_private_file(aside, memory_text(fresh)).ok() || !platform::exchange_paths(aside, file.string()).ok()) {
    (void)platform::remove_file(aside);
    return Error{"The damaged memory of the other machines' proofs could not be set aside. Nothing changed.",
                 "not_set_aside"};
  }
  log_event("serve_nonces_set_aside", {{"file", file.string()}, {"aside", aside}});
  return ServeNoncesReset{.aside = aside, .refused_until = now + kServeNonceKeep};
}

}  // namespace lanternwick
