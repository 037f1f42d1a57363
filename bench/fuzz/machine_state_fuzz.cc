// libFuzzer target: the files about the person's other machines and this computer's own keys. The
// first byte picks the file ("machine-keys.json", "seats.jsonl", a lease of "seat-leases",
// "devices.json", "settings-signing.json", "inbox.json", the file vault's "backup-key"); the rest
// becomes that file in an empty data folder, and the service's readers and the changes built on
// them run over it.
// Checks: reading never changes a file; a file its reader refuses is kept by every change that
// reads it first (a pin, the signing key, the inbox link, the backup key), and a readable one
// keeps what it held through the change; a lease still running is never taken over, one run out,
// damaged or ending further ahead than a lease runs is.
// Also what this computer remembers of the other machines' refusals ("remote-refusals.json" and
// "remote-request-holds.json") as the dispatch records, checks and clears them, and the overflow
// machines of "dispatch-overflow.json": a refusal recorded or forgotten keeps every other machine's
// record of a readable file; a request's hold recorded lasts past now, is the one a check then
// finds, keeps every other hold still of use, and is gone once cleared; the overflow machines are
// names the machine check takes.
#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "bench/fuzz/fuzz_files.h"
#include "bench/fuzz/fuzz_store.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/seat_lease.h"
#include "core/accounts/settings_signer.h"
#include "core/backups/backup_key.h"
#include "core/remote/device_labels.h"
#include "core/remote/machine_keys.h"
#include "core/remote/seat_journal.h"
#include "runtime/handlers/inbox.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/remote_refusals.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'767'000'000;
constexpr char kSeat[] = "00000000-0000-4000-8000-000000000001";
// The signing key's item in the credential storage, which the seeds' link records name.
constexpr char kSigningItem[] = "00000000-0000-4000-8000-00000000000a";
const std::string kSigningSeed(32, 's');

void check_machine_keys(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kMachineKeysFile;
  auto before = read_machine_keys(folder);
  (void)run_machine_keys(folder);
  (void)machine_key_pinned(folder, "Build-Box");
  fuzz::expect_unchanged(file, input, "reading the machine keys changed them");
  const std::string key = base64_encode(*ed25519_public_key(kSigningSeed));
  auto trusted = run_machine_trust(folder, "build-box", key, kNow);
  if (!before.ok()) {
    if (trusted.ok()) fuzz::fail("a pin was saved over machine keys that cannot be read");
    fuzz::expect_unchanged(file, input, "unreadable machine keys were rewritten");
    return;
  }
  if (!trusted.ok()) fuzz::fail("a machine could not be trusted beside readable keys", trusted.message());
  MachinePins expected = *before;
  expected.insert_or_assign("build-box", MachinePin{key, kNow, "person"});
  auto after = read_machine_keys(folder);
  if (!after.ok() || *after != expected) fuzz::fail("trusting a machine lost or changed another pin");
  const std::optional<std::string> text = fuzz::file_bytes(file);
  if (!text || !save_machine_keys(folder, *after).ok()) fuzz::fail("the machine keys cannot be saved again");
  fuzz::expect_unchanged(file, *text, "saving the machine keys again gives other bytes");
}

void check_seats(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kSeatJournalFile;
  const std::vector<Seat> before = read_seats(folder, 999);
  (void)last_grant_for_account(folder, kSeat);
  (void)seat_records_value(before);
  fuzz::expect_unchanged(file, input, "reading the seat journal changed it");
  Seat seat;
  seat.at = kNow;
  seat.event = "granted";
  seat.account = kSeat;
  seat.machine = "build-box";
  seat.pool = "machine_build";
  append_seat_record(folder, seat);
  // The journal keeps every record it read, and the new one after them.
  std::vector<Seat> expected = before;
  seat.ordered_by = "agent";
  expected.push_back(seat);
  const std::vector<Seat> after = read_seats(folder, 1000);
  if (after != expected) fuzz::fail("an append to the seat journal lost or changed a record");
  std::optional<Seat> grant = last_grant_for_account_machine(folder, kSeat, "build-box");
  if (!grant || !(*grant == seat)) fuzz::fail("the appended grant is not the account's latest");
}

void check_seat_lease(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kSeatLeasesFolder / (std::string(kSeat) + ".json");
  auto lease = json::read_strict(input);
  const json::Value* until = lease.ok() && lease->is_object() ? lease->find("until") : nullptr;
  int64_t at = 0;
  // The lease reader reads at most 4096 bytes; a longer file is no lease. A lease ending further
  // ahead than a lease runs was not taken by these rules, and is taken over too.
  const bool running = input.size() <= 4096 && until != nullptr && until->is_integer() && until->get_i64(at) &&
                       at > kNow && at - kNow <= kSeatLeaseSeconds;
  SeatTransfer transfer = build_balancing_entry(kTransferBalancing, "fuzz", kSeat, "a", "b");
  transfer.group_contexts.reset();  // no context check: only the lease file is under test
  auto taken = acquire_seat_lease(folder, transfer, kNow);
  if (running) {
    if (taken.ok()) fuzz::fail("a running lease was taken over");
    fuzz::expect_unchanged(file, input, "a refused transfer changed the running lease");
    return;
  }
  if (!taken.ok()) fuzz::fail("a lease run out or damaged was not taken over", taken.message());
  const std::optional<std::string> held = fuzz::file_bytes(file);
  if (!held || held->find(taken->id()) == std::string::npos) fuzz::fail("the taken lease's file is not its own");
  taken->close(true, kNow);
  if (fs::exists(file)) fuzz::fail("a closed lease left its file");
}

void check_devices(const fs::path& folder, std::string_view input) {
  const DeviceNames names = read_device_names(folder);
  const std::vector<Machine> machines = {
      {"machine_a", "build-box", "me@build-box", {"Build"}, 1},
      {"machine_b", "laptop", "me@127.0.0.1:2222", {}, 2},
      {"machine_c", "spare", std::nullopt, {}, 3},
  };
  const DeviceLabels labels = device_labels(names, machines);
  if (labels.size() != machines.size()) fuzz::fail("a machine has no device label");
  fuzz::expect_unchanged(folder / kDevicesFile, input, "reading the device names changed them");
}

void check_settings_signing(const fs::path& folder, std::string_view input) {
  AccountStore& store = fuzz::empty_store();
  // The key the seeds' link records lead to.
  const std::string public_key = *ed25519_public_key(kSigningSeed);
  const std::string document = std::string("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                               kSigningSeed + std::string("\x81\x21\x00", 3) + public_key;
  if (!write_service_credential(store, std::string(kSigningItem), base64_encode(document)).ok()) {
    fuzz::fail("the signing key cannot be stored");
  }
  auto signature = sign_settings_bytes(folder, store, "bundle", kNow);
  fuzz::expect_unchanged(folder / kSettingsSigningFile, input, "a signing key link was replaced");
  if (!signature.ok()) return;
  auto key = base64_decode_strict(signature->key);
  auto sig = base64_decode_strict(signature->sig);
  if (!key || !sig || !ed25519_verify(*key, "bundle", *sig)) fuzz::fail("a signature made here does not verify");
  if (*key != public_key) fuzz::fail("a link signed with another key than its item's");
}

void check_inbox(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kInboxFile;
  auto link = read_inbox_link(folder);
  (void)inbox_status(folder);
  fuzz::expect_unchanged(file, input, "reading the inbox link changed it");
  if (link.ok() && !*link) fuzz::fail("an inbox link present reads as none");
  // A save replaces a link, readable or not (the file is a regular file here), with one that
  // reads back.
  AccountStore& store = fuzz::empty_store();
  auto saved = inbox_set(folder, store, "https://Mail.Example.com/", "client-1", "secret-1");
  if (!saved.ok()) fuzz::fail("an inbox link could not be saved", saved.message());
  auto again = read_inbox_link(folder);
  if (!again.ok() || !*again || (*again)->origin != "https://mail.example.com" || (*again)->client_id != "client-1") {
    fuzz::fail("a saved inbox link reads back otherwise");
  }
}

void check_backup_key(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / "vault-files" / kBackupKeyFile;
  FileBackupKey holder(file);
  auto key = obtain_backup_key(holder, true);
  fuzz::expect_unchanged(file, input, "a stored backup key was replaced");
  const std::optional<AeadKey> parsed = parse_backup_key_text(input);
  if (key.ok() != parsed.has_value()) fuzz::fail("the backup key reads otherwise than its text");
  if (key.ok() && backup_key_text(key->key) != backup_key_text(*parsed)) fuzz::fail("the backup key read is not the stored one");
}

// ---- The other machines' refusals and the overflow machines ----

constexpr char kMachine[] = "build-box";

void check_remote_refusals(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kRemoteRefusalsFile;
  const std::map<std::string, RefusalEntry> before = remote_refusals_file(folder);
  fuzz::expect_unchanged(file, input, "reading the remote refusals changed them");
  // A file that reads as no refusal is one the record starts afresh from.
  record_remote_refusal(folder, kMachine, "  The machine is full.\n", kNow);
  std::map<std::string, RefusalEntry> after = remote_refusals_file(folder);
  auto recorded = after.find(kMachine);
  if (recorded == after.end() || recorded->second.last != kNow || recorded->second.count < 1 ||
      recorded->second.detail != "The machine is full.") {
    fuzz::fail("a recorded refusal is not the machine's record");
  }
  for (const auto& [machine, entry] : before) {
    if (machine != kMachine && !(after.contains(machine) && after.at(machine) == entry)) {
      fuzz::fail("recording a refusal changed another machine's record", machine);
    }
  }
  forget_remote_refusal(folder, kMachine);
  after.erase(kMachine);
  if (remote_refusals_file(folder) != after) fuzz::fail("forgetting a refusal changed the others");
  if (after.empty() && fs::exists(file)) fuzz::fail("the refusals of no machine left their file");
}

void check_request_holds(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kRemoteRequestHoldsFile;
  const std::vector<RequestHold> before = remote_request_holds(folder);
  if (std::optional<RequestHold> held = check_remote_request_hold(folder, kMachine, "req-1", "/work/project", kNow)) {
    if (held->until <= kNow || std::find(before.begin(), before.end(), *held) == before.end()) {
      fuzz::fail("a request held by a hold that is not the file's or has ended");
    }
  }
  fuzz::expect_unchanged(file, input, "reading the request holds changed them");
  const RequestHold hold = remote_refusal_check(folder, kMachine, "req-1", "/work/project", "Full.", kNow);
  if (hold.until <= kNow || hold.count < 1) fuzz::fail("a request's hold that does not last");
  const std::optional<RequestHold> found = check_remote_request_hold(folder, kMachine, "req-1", "/work/project", kNow);
  if (!found || !(*found == hold)) fuzz::fail("a request's hold just recorded is not the one found");
  const std::vector<RequestHold> after = remote_request_holds(folder);
  if (before.size() < kRequestHoldCap) {
    for (const RequestHold& old : before) {
      const bool same = old.machine == kMachine && old.request == "req-1" && old.folder == "/work/project";
      if (!same && old.until > kNow - 86'400 && std::find(after.begin(), after.end(), old) == after.end()) {
        fuzz::fail("recording a hold lost another still of use");
      }
    }
  }
  clear_request_hold(folder, kMachine, "req-1", "/work/project");
  if (check_remote_request_hold(folder, kMachine, "req-1", "/work/project", kNow)) fuzz::fail("a cleared hold still holds");
}

void check_overflow_machines(const fs::path& folder, std::string_view input) {
  for (const std::string& machine : load_overflow_machines(folder)) {
    if (check_machine_name(machine)) fuzz::fail("an overflow machine the machine check refuses", machine);
  }
  fuzz::expect_unchanged(folder / kOverflowMachinesFile, input, "reading the overflow machines changed them");
}

const std::vector<fuzz::FileCheck>& machine_files() {
  static const std::vector<fuzz::FileCheck> files = {
      {kMachineKeysFile, check_machine_keys},
      {kSeatJournalFile, check_seats},
      {std::string(kSeatLeasesFolder) + "/" + kSeat + ".json", check_seat_lease},
      {kDevicesFile, check_devices},
      {kSettingsSigningFile, check_settings_signing},
      {kInboxFile, check_inbox},
      {std::string("vault-files/") + kBackupKeyFile, check_backup_key},
      // The other machines' refusals and the overflow machines.
      {kRemoteRefusalsFile, check_remote_refusals},
      {kRemoteRequestHoldsFile, check_request_holds},
      {kOverflowMachinesFile, check_overflow_machines},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_picked_file(machine_files(), data, size);
  return 0;
}
