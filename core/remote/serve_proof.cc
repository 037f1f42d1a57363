#include "core/remote/serve_proof.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "base/base64.h"
#include "base/digest.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/saturating.h"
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

constexpr char kLockRefused[] = "the system refused the lock";
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// Who holds the lock, for the texts: "process 4242 (flock)", several by their ids, or "another
// process" when /proc/locks names none.
std::string holder_text(const std::vector<platform::LockHolder>& holders) {
  if (holders.empty()) return "another process";
  std::string text = holders.size() == 1 ? "process " : "processes ";
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(holders[i].pid);
    if (!holders[i].program.empty()) text += " (" + holders[i].program + ")";
  }
  return text;
}

// The lock file, opened as every process opens it (made when missing), or why it cannot be.
std::variant<UniqueFd, ServeNoncesView> open_nonces_lock(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kServeNoncesLock).string();
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file(path, options);
  if (fd.ok()) return std::move(*fd);
  const bool nothing_there = !platform::link_status(path).ok();
  return ServeNoncesView{.state = ServeNoncesView::State::unlockable,
                         .lock_error = std::system_category().message(fd.error().number),
                         .folder_closed = nothing_there};
}

// The lock every process takes around the nonce file's read-check-record: waited for while
// another process holds it, up to `kServeNoncesLockWait` on `clock`'s monotonic time, or why it
// cannot be had.
std::variant<UniqueFd, ServeNoncesView> lock_nonces(const std::filesystem::path& data_dir, const Clock& clock) {
  auto opened = open_nonces_lock(data_dir);
  auto* fd = std::get_if<UniqueFd>(&opened);
  if (fd == nullptr) return opened;
  const auto until = clock.steady_now() + kServeNoncesLockWait;
  for (;;) {
    const platform::LockOutcome outcome = platform::try_lock_exclusive(fd->get());
    if (outcome == platform::LockOutcome::taken) return opened;
    if (outcome == platform::LockOutcome::failed) {
      return ServeNoncesView{.state = ServeNoncesView::State::unlockable, .lock_error = kLockRefused};
    }
    if (clock.steady_now() >= until) {
      return ServeNoncesView{.state = ServeNoncesView::State::held, .holders = platform::lock_holders(fd->get())};
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// What the memory keeps of one nonce: its proof's time, and when its hold began on the
// computer's monotonic clock (whole seconds since the computer started): its recording, or the
// moment at which a wall clock set back since would read its proof's time.
struct KeptNonce {
  int64_t at = 0;
  int64_t seen = 0;
};

// The member of a memory begun afresh: [BEGAN, SEEN], kept as a nonce is (an older reader takes
// it for one). While it is kept, every proof is refused.
constexpr std::string_view kFreshMemory = "fresh_memory";
// The member that holds the last check: [WALL, STEADY], a form an older reader takes for a nonce.
constexpr std::string_view kLastCheck = "checked";

struct NonceMemory {
  std::map<std::string, KeptNonce> nonces;
  std::optional<KeptNonce> fresh;
  std::optional<int64_t> checked;  // the monotonic time of the last check that wrote the file
};

template <class Visit>
void each_kept(NonceMemory& memory, Visit visit) {
  for (auto& [name, kept] : memory.nonces) visit(kept);
  if (memory.fresh) visit(*memory.fresh);
}

// Holds read from before the computer last started count from that start, so that no number of
// another boot's monotonic clock holds an entry for longer. Without the last check (an older
// version's file, which holds no hold past its recording), a recording ahead of the clock tells.
void begin_holds_at_start(NonceMemory& memory, int64_t steady_now) {
  const bool restarted = memory.checked && steady_now < *memory.checked;
  each_kept(memory, [&](KeptNonce& kept) {
    if (restarted || (!memory.checked && kept.seen > steady_now)) kept.seen = 0;
  });
}

// The clock of this check holds an entry at least until it reads the entry's proof time: a clock
// set back holds it that much longer, and the file keeps the longer hold, so that the clock set
// right again does not let the entry go while a clock it has seen could still take its proof.
// True when the hold grew.
bool hold_for_clock(KeptNonce& kept, int64_t now, int64_t steady_now) {
  const int64_t reaches = saturating_add(steady_now, saturating_sub(kept.at, now));
  if (reaches <= kept.seen) return false;
  kept.seen = reaches;
  return true;
}

// An entry goes once its hold is more than a keep past on the monotonic clock.
bool past_keep(const KeptNonce& kept, int64_t steady_now) {
  return more_than_past(kept.seen, steady_now, kServeNonceKeep);
}

// How many seconds more `past_keep` holds the entry while the clocks run on together.
int64_t seconds_kept(const KeptNonce& kept, int64_t steady_now) {
  if (past_keep(kept, steady_now)) return 0;
  return saturating_sub(saturating_add(kept.seen, kServeNonceKeep + 1), steady_now);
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
// it, with the fresh memory's member and the last check when it has them. No file is an empty
// memory; a file that cannot be read or is damaged gives none, and then no proof can be told from
// a replay.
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
    } else if (m.key == kLastCheck) {
      memory.checked = kept->seen;
    } else {
      memory.nonces.insert_or_assign(m.key, *kept);
    }
  }
  return memory;
}

// The memory as it stands at this check: holds begun anew after a start of the computer, held
// for this check's clock, and the entries past their keep let go. True when a hold grew, which
// the file must then keep.
bool bring_up_to_date(NonceMemory& memory, int64_t now, int64_t steady_now) {
  begin_holds_at_start(memory, steady_now);
  bool grew = false;
  each_kept(memory, [&](KeptNonce& kept) { grew = hold_for_clock(kept, now, steady_now) || grew; });
  std::erase_if(memory.nonces, [&](const auto& entry) { return past_keep(entry.second, steady_now); });
  if (memory.fresh && past_keep(*memory.fresh, steady_now)) memory.fresh.reset();
  return grew;
}

std::string memory_text(const NonceMemory& memory, int64_t now, int64_t steady_now) {
  json::Writer w;
  w.begin_object();
  w.key(kLastCheck).begin_array().integer(now).integer(steady_now).end_array();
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
std::atomic<bool> lock_held_noted{false};

void note_lock_trouble(const std::filesystem::path& data_dir, const ServeNoncesView& trouble) {
  const std::string file = (data_dir / kServeNoncesLock).string();
  if (trouble.state == ServeNoncesView::State::held) {
    if (!lock_held_noted.exchange(true)) log_event("serve_nonces_lock_held", {{"file", file}, {"holder", holder_text(trouble.holders)}});
  } else if (!lock_failure_noted.exchange(true)) {
    log_event("serve_nonces_lock_failed", {{"file", file}, {"error", trouble.lock_error}});
  }
}

void note_damaged_memory(const std::filesystem::path& file) {
  if (!damage_noted.exchange(true)) log_event("serve_nonces_damaged", {{"file", file.string()}});
}

void note_full_memory(const std::filesystem::path& file) {
  if (!fullness_noted.exchange(true)) log_event("serve_nonces_full", {{"file", file.string()}});
}

// The sender's answers while the memory takes no proof: what this computer's memory lacks, then
// what to do there.
constexpr char kCannotCheck[] = "This computer could not check the sender's proof, as its memory of the other machines' proofs";

Error lock_refusal(const std::filesystem::path& data_dir, const ServeNoncesView& trouble) {
  const ServeNoncesLockTrouble said = serve_nonces_lock_trouble(trouble, data_dir / kServeNoncesLock);
  return Error{std::string(kCannotCheck) + " cannot be locked: " + said.cause + ". Nothing changed. " + said.remedy +
               ", then send the command again."};
}

Error damaged_refusal(const std::filesystem::path& file) {
  return Error{std::string(kCannotCheck) + ", " + file.string() +
               ", cannot be read. Nothing changed. Set it aside with the fix that lanternwick health shows on this "
               "computer, then send the command again in ten minutes."};
}

Error unwritable_refusal(const std::filesystem::path& file, const Error& failure) {
  return Error{std::string(kCannotCheck) + ", " + file.string() + ", cannot be written (" + failure.message +
               "). Nothing changed. Make room on its disk and let this user write in " + file.parent_path().string() +
               ", then send the command again."};
}

Error full_refusal() {
  return Error{"This computer refuses every proof for now, as its memory of the other machines' proofs holds " +
               std::to_string(kServeNonceCapacity) +
               " of the last ten minutes, as many as it keeps. Nothing changed. Send the command again in ten minutes."};
}

Error fresh_refusal(int64_t seconds_left) {
  return Error{"This computer refuses every proof for " + serve_nonces_minutes_left(seconds_left) +
               ", as its memory of the other machines' proofs began afresh, so that none the memory set aside took "
               "can be replayed. Nothing changed. Send the command again then."};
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
  const auto key = base64_decode_strict(sender_key);
  const auto signature = base64_decode_strict(proof.substr(second + 1));
  if (!key || !signature ||
      !ed25519_verify(*key, serve_proof_message(sender_key, pool, at, nonce, inner_line, input), *signature)) {
    return Error{kServeProofRefused};
  }

  // Two entries running at once must not both take one proof: the read, the check and the
  // record are one step under the file lock, and the proof's time is judged once it is held.
  auto held = lock_nonces(data_dir, clock);
  if (auto* trouble = std::get_if<ServeNoncesView>(&held)) {
    note_lock_trouble(data_dir, *trouble);
    return lock_refusal(data_dir, *trouble);
  }
  lock_failure_noted.store(false);
  lock_held_noted.store(false);
  const std::filesystem::path file = data_dir / kServeNoncesFile;
  std::optional<NonceMemory> memory = read_nonces(file, steady_seconds(started));
  if (!memory) {
    note_damaged_memory(file);
    return damaged_refusal(file);
  }
  damage_noted.store(false);
  const int64_t now = clock.unix_now_secs();
  const int64_t steady_now = steady_seconds(clock.steady_now());
  // A refused proof records nothing, but the longer holds this check's clock gave are kept.
  const bool grew = bring_up_to_date(*memory, now, steady_now);
  auto refuse = [&](Error refusal) -> Status {
    if (grew) (void)write_private_file(file.string(), memory_text(*memory, now, steady_now));
    return refusal;
  };
  if (at > now ? at - now > kServeProofWindow : now - at > kServeProofWindow) return refuse(Error{kServeProofRefused});
  // A memory begun afresh cannot tell which proofs the one set aside took.
  if (memory->fresh) return refuse(fresh_refusal(seconds_kept(*memory->fresh, steady_now)));
  // A full memory refuses rather than forgets a nonce whose proof could still be replayed.
  if (memory->nonces.size() >= kServeNonceCapacity) {
    note_full_memory(file);
    return refuse(full_refusal());
  }
  KeptNonce recorded{at, steady_now};
  hold_for_clock(recorded, now, steady_now);
  if (!memory->nonces.emplace(std::string(nonce), recorded).second) return refuse(Error{kServeProofRefused});
  // A nonce that cannot be kept cannot be refused next time: the proof is refused with it.
  if (Status written = write_private_file(file.string(), memory_text(*memory, now, steady_now)); !written.ok()) {
    return unwritable_refusal(file, written.error());
  }
  fullness_noted.store(false);
  return {};
}

ServeNoncesView serve_nonces_view(const std::filesystem::path& data_dir, const Clock& clock,
                                  std::chrono::steady_clock::time_point started) {
  // Every proof takes the lock first: one that cannot be had refuses them all. Where no lock file
  // stands nobody holds it, and looking makes none: the folder only has to let a proof make it.
  const std::filesystem::path lock_path = data_dir / kServeNoncesLock;
  std::variant<UniqueFd, ServeNoncesView> lock;
  if (platform::link_status(lock_path.string()).ok()) {
    lock = lock_nonces(data_dir, clock);
    if (auto* trouble = std::get_if<ServeNoncesView>(&lock)) return *trouble;
  } else if (platform::OsStatus may = platform::may_make_files_in(data_dir.string()); !may.ok()) {
    return {.state = ServeNoncesView::State::unlockable,
            .lock_error = std::system_category().message(may.error().number),
            .folder_closed = true};
  }
  std::optional<NonceMemory> memory = read_nonces(data_dir / kServeNoncesFile, steady_seconds(started));
  if (!memory) return {.state = ServeNoncesView::State::damaged};
  const int64_t steady_now = steady_seconds(clock.steady_now());
  bring_up_to_date(*memory, clock.unix_now_secs(), steady_now);
  if (memory->fresh) {
    return {.state = ServeNoncesView::State::fresh, .seconds_left = seconds_kept(*memory->fresh, steady_now)};
  }
  if (memory->nonces.size() >= kServeNonceCapacity) return {.state = ServeNoncesView::State::full};
  return {};
}

ServeNoncesLockTrouble serve_nonces_lock_trouble(const ServeNoncesView& view, const std::filesystem::path& lock_file) {
  const std::string folder = lock_file.parent_path().string();
  if (view.state == ServeNoncesView::State::held) {
    const size_t named = view.holders.size();
    return {.cause = lock_file.string() + " has been locked by " + holder_text(view.holders) + " for more than " +
                     std::to_string(kServeNoncesLockWait.count()) + " seconds",
            .remedy = named == 0 ? "End the process that holds it" : named == 1 ? "End that process" : "End those processes"};
  }
  if (view.folder_closed) {
    return {.cause = lock_file.string() + " cannot be made, as this user may not make files in " + folder + " (" +
                     view.lock_error + ")",
            .remedy = "Let this user make files in " + folder};
  }
  return {.cause = lock_file.string() + " cannot be opened and locked (" + view.lock_error + ")",
          .remedy = "Move aside what stands there (it must be a file this user may open, not a folder)"};
}

std::string serve_nonces_minutes_left(int64_t seconds) {
  const int64_t minutes = std::max<int64_t>(1, saturating_add(seconds, 30) / 60);
  return std::to_string(minutes) + (minutes == 1 ? " more minute" : " more minutes");
}

Result<ServeNoncesReset> reset_serve_nonces(const std::filesystem::path& data_dir, const Clock& clock) {
  auto held = lock_nonces(data_dir, clock);
  if (auto* trouble = std::get_if<ServeNoncesView>(&held)) {
    const ServeNoncesLockTrouble said = serve_nonces_lock_trouble(*trouble, data_dir / kServeNoncesLock);
    return Error{"The memory of the other machines' proofs could not be locked: " + said.cause +
                     ". Nothing changed. " + said.remedy + ", then run this again.",
                 "not_set_aside"};
  }
  const std::filesystem::path file = data_dir / kServeNoncesFile;
  if (read_nonces(file, 0)) {
    return Error{"The memory of the other machines' proofs reads well: there is nothing to set aside.", "not_damaged"};
  }
  const int64_t now = clock.unix_now_secs();
  const int64_t steady_now = steady_seconds(clock.steady_now());
  std::string aside = file.string() + ".damaged-" + std::to_string(now);
  for (int n = 1; platform::link_status(aside).ok(); ++n) {
    aside = file.string() + ".damaged-" + std::to_string(now) + "-" + std::to_string(n);
  }
  // The fresh memory is written under the name the damaged file goes to, and the two trade
  // places in one step: no moment leaves the folder without a memory that refuses.
  NonceMemory fresh;
  fresh.fresh = KeptNonce{now, steady_now};
  if (!write_private_file(aside, memory_text(fresh, now, steady_now)).ok() ||
      !platform::exchange_paths(aside, file.string()).ok()) {
    (void)platform::remove_file(aside);
    return Error{"The damaged memory of the other machines' proofs could not be set aside. Nothing changed.",
                 "not_set_aside"};
  }
  log_event("serve_nonces_set_aside", {{"file", file.string()}, {"aside", aside}});
  return ServeNoncesReset{.aside = aside, .refused_until = now + kServeNonceKeep};
}

}  // namespace lanternwick
