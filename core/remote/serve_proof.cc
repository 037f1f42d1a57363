#include "core/remote/serve_proof.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>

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
constexpr char kServeNoncesLock[] = "serve-nonces.lock";

int64_t steady_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now().time_since_epoch()).count();
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The lock every process takes around the nonce file's read-check-record, waiting for it.
std::optional<UniqueFd> lock_nonces(const std::filesystem::path& data_dir) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file((data_dir / kServeNoncesLock).string(), options);
  if (!fd.ok()) return std::nullopt;
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return std::nullopt;
  return std::move(*fd);
}

// What the memory keeps of one nonce: its proof's time, and when it was recorded on the
// computer's monotonic clock (whole seconds since the computer started; none in a file written
// before the memory kept it).
struct KeptNonce {
  int64_t at = 0;
  std::optional<int64_t> seen;
};

// A nonce may go once its proof's time lies past the memory's keep on the wall clock and its
// recording lies as far back on the monotonic clock, which no setting of the clock moves: a wall
// clock set forward and back again cannot make the memory forget a proof it could still take.
// A recording later than the monotonic clock's present comes from before the computer started
// again; the wall clock alone decides for it.
bool past_keep(const KeptNonce& kept, int64_t now, int64_t steady_now) {
  if (now - kept.at <= kServeNonceKeep) return false;
  return !kept.seen || *kept.seen > steady_now || steady_now - *kept.seen > kServeNonceKeep;
}

// Nonce to what is kept of it: {"NONCE": [AT, SEEN]}, or {"NONCE": AT} as an older memory wrote
// it. No file is an empty memory; a file that cannot be read or is damaged gives none, and then
// no proof can be told from a replay.
std::optional<std::map<std::string, KeptNonce>> read_nonces(const std::filesystem::path& file) {
  std::map<std::string, KeptNonce> nonces;
  auto present = platform::link_status(file.string());
  if (!present.ok() && present.error().not_found()) return nonces;
  auto text = read_private_file(file.string(), kNoncesLimit);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  for (const json::Member& m : value->members()) {
    KeptNonce kept;
    if (m.value.is_array()) {
      const json::Value::Items& pair = m.value.items();
      int64_t seen = 0;
      if (pair.size() != 2 || !pair[0].is_integer() || !pair[0].get_i64(kept.at) || !pair[1].is_integer() ||
          !pair[1].get_i64(seen)) {
        return std::nullopt;
      }
      kept.seen = seen;
    } else if (!m.value.is_integer() || !m.value.get_i64(kept.at)) {
      return std::nullopt;
    }
    nonces.insert_or_assign(m.key, kept);
  }
  return nonces;
}

// A memory that cannot be read refuses every proof until the person moves it away: said once
// in the log of this process (again only after it was read well meanwhile), and in `health` for
// as long as it lasts.
std::atomic<bool> damage_noted{false};

void note_damaged_memory(const std::filesystem::path& file) {
  if (!damage_noted.exchange(true)) log_event("serve_nonces_damaged", {{"file", file.string()}});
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
                          const Clock& clock) {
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
  std::optional<UniqueFd> held = lock_nonces(data_dir);
  if (!held) return Error{kServeProofRefused};
  const std::filesystem::path file = data_dir / kServeNoncesFile;
  std::optional<std::map<std::string, KeptNonce>> nonces = read_nonces(file);
  if (!nonces) {
    note_damaged_memory(file);
    return Error{kServeProofRefused};
  }
  damage_noted.store(false);
  const int64_t steady_now = steady_seconds(clock);
  std::erase_if(*nonces, [&](const auto& entry) { return past_keep(entry.second, now, steady_now); });
  // A full memory refuses rather than forgets a nonce whose proof could still be replayed.
  if (nonces->size() >= kServeNonceCapacity) return Error{kServeProofRefused};
  if (!nonces->emplace(std::string(nonce), KeptNonce{at, steady_now}).second) return Error{kServeProofRefused};
  json::Writer w;
  w.begin_object();
  for (const auto& [name, kept] : *nonces) {
    w.key(name);
    if (kept.seen) {
      w.begin_array().integer(kept.at).integer(*kept.seen).end_array();
    } else {
      w.integer(kept.at);
    }
  }
  w.end_object();
  // A nonce that cannot be kept cannot be refused next time: the proof is refused with it.
  if (!write_private_file(file.string(), w.text()).ok()) return Error{kServeProofRefused};
  return {};
}

bool serve_nonces_damaged(const std::filesystem::path& data_dir) {
  return !read_nonces(data_dir / kServeNoncesFile).has_value();
}

}  // namespace lanternwick
