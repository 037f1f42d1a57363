#include "core/accounts/seat_lease.h"

#include <system_error>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/rules/organizations.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace lanternwick {
namespace {

constexpr char kRefused[] = "Seat transfer refused: ";
constexpr char kLeaseHeld[] = "another transfer of this seat is running; try again once it ends.";

// A lease path that is no file of ours would refuse every transfer for good: the refusal says so.
std::string damaged_lease(const std::filesystem::path& path) {
  return "the seat's lease file is damaged: " + path.string() + " is not a file Lanternwick wrote. Move it away, "
         "then try again.";
}

bool valid_seat_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct LeaseMark {
  std::string id;
  int64_t until = 0;
};

json::Value place_value(const SeatPlace& place) {
  json::Value::Members m;
  if (place.machine) m.push_back({"machine", json::Value::string(*place.machine)});
  m.push_back({"pool", json::Value::string(place.pool)});
  return json::Value::object(std::move(m));
}

json::Value texts(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const std::string& t : list) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

std::string transfer_line(const SeatTransfer& t, std::string_view outcome, const std::optional<std::string>& code,
                          const std::optional<LeaseMark>& lease, int64_t now) {
  json::Value::Members m;
  m.push_back({"schema", json::Value::string("seat-transfer/1")});
  auto line_id = new_uuid_v4();
  m.push_back({"id", json::Value::string(line_id.ok() ? *line_id : std::string())});
  m.push_back({"at", json::Value::signed_integer(now < 0 ? 0 : now)});
  m.push_back({"kind", json::Value::string(transfer_kind_name(t.kind))});
  m.push_back({"by", json::Value::string(t.by)});
  m.push_back({"account", json::Value::string(t.account_id)});
  m.push_back({"from", place_value(t.from)});
  m.push_back({"to", place_value(t.to)});
  if (t.placement) m.push_back({"placement", json::Value::boolean(true)});
  m.push_back({"seat_contexts", texts(t.seat_contexts.names)});
  if (t.group_contexts && !t.group_contexts->names.empty()) {
    m.push_back({"group_contexts", texts(t.group_contexts->names)});
  }
  m.push_back({"outcome", json::Value::string(std::string(outcome))});
  if (code) m.push_back({"code", json::Value::string(*code)});
  if (lease) {
    m.push_back({"lease", json::Value::object({{"id", json::Value::string(lease->id)},
                                               {"until", json::Value::signed_integer(lease->until)}})});
  }
  return json::write_value(json::Value::object(std::move(m)));
}

// Rewrites the journal with the new line after the newest 999 of the old ones, under its lock.
Status append_seat_transfer(const std::filesystem::path& data_dir, const std::string& line) {
  const Error unwritten{kSeatTransfersUnwritten};
  auto lock = platform::open_file((data_dir / kSeatTransfersLock).string(),
                                  {.access = platform::Access::read_write, .create = true, .follow_links = false,
                                   .mode = 0600});
  if (!lock.ok() || platform::lock_exclusive(lock->get()) != platform::LockOutcome::taken) return unwritten;
  const std::filesystem::path journal = data_dir / kSeatTransfersJournal;
  std::vector<std::string> lines;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) {
    auto text = read_private_file(journal.string(), kSeatTransfersLimit);
    if (!text.ok()) return unwritten;
    // A line feed ends a line and drops a carriage return before it; text after the last line
    // feed is a line as it stands.
    const std::string decoded = utf8_lossy(*text);
    for (size_t start = 0; start < decoded.size();) {
      const size_t feed = decoded.find('\n', start);
      const size_t end = feed == std::string::npos ? decoded.size() : feed;
      std::string_view l(decoded.data() + start, end - start);
      if (feed != std::string::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines.emplace_back(l);
      start = end + 1;
    }
  }
  lines.push_back(line);
  const size_t from = lines.size() > kSeatTransfersKept ? lines.size() - kSeatTransfersKept : 0;
  std::string whole;
  for (size_t i = from; i < lines.size(); ++i) whole += lines[i] + "\n";
  if (!write_private_file(journal.string(), whole).ok()) return unwritten;
  return Status{};
}

void journal(const std::filesystem::path& data_dir, const SeatTransfer& t, std::string_view outcome,
             const std::optional<std::string>& code, const std::optional<LeaseMark>& lease, int64_t now) {
  if (!append_seat_transfer(data_dir, transfer_line(t, outcome, code, lease, now)).ok()) {
    log_event("seat_transfer", {{"journal", "unwritten"}, {"kind", transfer_kind_name(t.kind)}});
  }
}

constexpr char kFolderLock[] = ".lock";
constexpr uint64_t kLeaseFileLimit = 4096;

std::filesystem::path lease_path(const std::filesystem::path& data_dir, const std::string& seat) {
  return data_dir / kSeatLeasesFolder / (seat + ".json");
}

// True when something other than a regular file stands at `path` (a folder, a link, a pipe).
bool not_a_file(const std::filesystem::path& path) {
  auto status = platform::link_status(path.string());
  return status.ok() && !status->is_regular();
}

// True when a folder stands at `path` (not followed through a link).
bool a_folder(const std::filesystem::path& path) {
  auto status = platform::link_status(path.string());
  return status.ok() && status->is_directory();
}

// The lease folder's lock, waited for; held while the descriptor stays open.
Result<UniqueFd> lock_seat_folder(const std::filesystem::path& folder) {
  const std::filesystem::path lock = folder / kFolderLock;
  auto fd = platform::open_file(lock.string(), {.access = platform::Access::read_write, .create = true,
                                                .follow_links = false, .mode = 0600});
  if (!fd.ok() && not_a_file(lock)) return Error{damaged_lease(lock)};
  if (!fd.ok() || platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return Error{kLeaseHeld};
  return std::move(*fd);
}

// The lease file's object, when it reads as one.
std::optional<json::Value> read_lease_file(const std::filesystem::path& path) {
  auto bytes = read_private_file(path.string(), kLeaseFileLimit);
  if (!bytes.ok()) return std::nullopt;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// A lease counts as held only while its integer "until" lies after `now`, and no further ahead
// than a lease runs: one that would end later was not taken by these rules and is taken over.
bool lease_runs(const std::filesystem::path& path, int64_t now) {
  std::optional<json::Value> lease = read_lease_file(path);
  const json::Value* until = lease ? lease->find("until") : nullptr;
  int64_t at = 0;
  return until && until->is_integer() && until->get_i64(at) && at > now && at - now <= kSeatLeaseSeconds;
}

enum class Made { made, exists, failed };

// Creates the lease file anew with `content`; a file half written is removed.
Made make_lease_file(const std::filesystem::path& path, const std::string& content) {
  auto fd = platform::open_file(path.string(), {.access = platform::Access::write, .create = true, .exclusive = true,
                                                .follow_links = false, .mode = 0600});
  if (!fd.ok()) return fd.error().already_exists() ? Made::exists : Made::failed;
  if (!platform::write_all(fd->get(), content).ok()) {
    (void)fd->reset();
    (void)platform::remove_file(path.string());
    return Made::failed;
  }
  return Made::made;
}

enum class Taken { taken, held, damaged };

// Takes the lease file under the folder lock: a running lease refuses; one past its until, or
// one that does not read as a lease (a link or a pipe at the path included, which is removed
// itself and never followed), is replaced once. A folder at the path is left as it is.
Taken take_lease_file(const std::filesystem::path& path, const std::string& content, int64_t now) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Made made = make_lease_file(path, content);
    if (made == Made::made) return Taken::taken;
    if (a_folder(path)) return Taken::damaged;
    if (made == Made::failed || lease_runs(path, now)) return Taken::held;
    (void)platform::remove_file(path.string());
  }
  return Taken::held;
}

// Frees the lease file when it still holds `id`; every failure leaves it to run out.
void release_seat_lease(const std::filesystem::path& path, const std::string& id) {
  Result<UniqueFd> lock = lock_seat_folder(path.parent_path());
  if (!lock.ok()) return;
  std::optional<json::Value> lease = read_lease_file(path);
  const json::Value* held = lease ? lease->find("id") : nullptr;
  if (held && held->is_string() && held->as_string() == id) (void)platform::remove_file(path.string());
}

// The context check of a transfer that names its target group's contexts.
std::optional<ContextRefusal> context_refusal(const SeatTransfer& t) {
  if (!t.group_contexts) return std::nullopt;
  const ContextNames seat{t.seat_contexts.names, t.seat_contexts.isolated};
  const GroupContext group{t.group_contexts->names, t.group_contexts->isolated};
  std::optional<ContextRefusal> refusal = describe_outside_context(seat, group);
  // A placement keeps only the isolation rules (and an unread context).
  if (refusal && t.placement && refusal->code == "outside_context") return std::nullopt;
  return refusal;
}

}  // namespace

const char* transfer_kind_name(TransferKind kind) {
  switch (kind) {
    case TransferKind::lend: return "lend";
    case TransferKind::move: return "move";
    case TransferKind::rotation: return "rotation";
  }
  return "lend";
}

SeatTransfer build_balancing_entry(TransferKind kind, std::string by, std::string account_id, std::string from_pool,
                                   std::string to_pool) {
  SeatTransfer transfer;
  transfer.group_contexts = GroupContexts{};  // unread until the caller fills them in
  transfer.kind = kind;
  transfer.by = std::move(by);
  transfer.account_id = std::move(account_id);
  transfer.from.pool = std::move(from_pool);
  transfer.to.pool = std::move(to_pool);
  return transfer;
}

SeatLease::SeatLease(std::filesystem::path data_dir, SeatTransfer transfer, std::string id, int64_t until)
    : data_dir_(std::move(data_dir)), transfer_(std::move(transfer)), id_(std::move(id)), until_(until) {}

SeatLease::SeatLease(SeatLease&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), transfer_(std::move(other.transfer_)), id_(std::move(other.id_)),
      until_(other.until_), closed_(other.closed_) {
  other.closed_ = true;
}

SeatLease::~SeatLease() {
  if (!closed_) close(false, system_clock().unix_now_secs());
}

void SeatLease::close(bool succeeded, int64_t now) {
  if (closed_) return;
  closed_ = true;
  // The outcome is journalled before the lease is let go, so the two locks never overlap.
  journal(data_dir_, transfer_, succeeded ? "done" : "failed", std::nullopt, LeaseMark{id_, until_}, now);
  release_seat_lease(lease_path(data_dir_, transfer_.account_id), id_);
}

Result<SeatLease> acquire_seat_lease(const std::filesystem::path& data_dir, const SeatTransfer& transfer, int64_t now) {
  const std::filesystem::path folder = data_dir / kSeatLeasesFolder;
  const auto refuse = [&](const char* code, const std::string& why) -> Error {
    journal(data_dir, transfer, "refused", std::string(code), std::nullopt, now);
    return Error{std::string(kRefused) + why};
  };
  const auto held = [&] { return refuse("lease_held", kLeaseHeld); };
  const auto damaged = [&](const std::filesystem::path& where) { return refuse("lease_damaged", damaged_lease(where)); };
  if (!valid_seat_id(transfer.account_id)) return held();
  if (!ensure_private_dir(folder.string()).ok()) {
    // A link or a file where the lease folder belongs stays so for good.
    auto status = platform::link_status(folder.string());
    return status.ok() && !status->is_directory() ? damaged(folder) : held();
  }
  auto id = new_uuid_v4();
  if (!id.ok()) return held();
  const int64_t until = now + kSeatLeaseSeconds;
  json::Writer content;
  content.begin_object().key("id").string(*id).key("kind").string(transfer_kind_name(transfer.kind));
  content.key("until").integer(until).end_object();
  const std::filesystem::path path = lease_path(data_dir, transfer.account_id);
  Taken taken = Taken::held;
  std::optional<Error> unlocked;
  {
    Result<UniqueFd> lock = lock_seat_folder(folder);
    if (lock.ok()) {
      taken = take_lease_file(path, content.text(), now);
    } else {
      unlocked = lock.error();
    }
  }  // the folder lock ends here, before anything is journalled
  if (unlocked && unlocked->message != kLeaseHeld) return refuse("lease_damaged", unlocked->message);
  if (taken == Taken::damaged) return damaged(path);
  if (taken != Taken::taken) return held();
  if (std::optional<ContextRefusal> refusal = context_refusal(transfer)) {
    journal(data_dir, transfer, "refused", refusal->code, LeaseMark{*id, until}, now);
    release_seat_lease(path, *id);
    return Error{std::string(kRefused) + refusal->message};
  }
  return SeatLease(data_dir, transfer, *id, until);
}

}  // namespace lanternwick
