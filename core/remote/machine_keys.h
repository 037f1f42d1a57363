// The other machines' keys this computer trusts ("machine-keys.json") and the machine proof: a
// machine asked over ssh signs a fresh challenge with its settings signing key, and the key it
// shows must be the one pinned for it. The first good proof of an unpinned machine pins its key
// ("first-proof"); the person pins or replaces one by hand ("person"); nothing removes a pin. A
// machine with no pin that cannot prove at all is let through as "unproven".
// Thread-safety: any thread. Every read-change-save of the key file runs under one process-wide
// lock, so a trust and a first proof at the same moment both keep their pin. The proof blocks
// for its ssh run; asynchronous callers use the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/identifiers.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kMachineKeysFile[] = "machine-keys.json";
inline constexpr uint64_t kMachineKeysLimit = 262144;
inline constexpr char kMachineKeysUnusable[] =
    "The machine keys Lanternwick trusts could not be read or saved. Check its data folder, then retry.";
inline constexpr char kNotMachineKey[] =
    "That is not a machine's key. Give the key lanternwick settings signer printed on that machine.";
inline constexpr char kBadChallenge[] = "The challenge is not 64 hexadecimal characters.";
inline constexpr char kMachineNotProved[] =
    "That machine did not prove it is the one Lanternwick trusted for it, so nothing was sent. Update Lanternwick "
    "there and make sure it can open its vault, then retry.";
inline constexpr char kMachineOtherKey[] =
    "That machine answered with another key than the one Lanternwick trusted for it, so nothing was sent. If it is "
    "still your machine, run lanternwick settings signer there and trust its key with lanternwick machines trust.";

struct MachinePin {
  std::string public_key;  // base64 text as received, trimmed
  int64_t pinned_at = 0;
  std::string by;  // "person" or "first-proof"
  friend bool operator==(const MachinePin&, const MachinePin&) = default;
};

// Lower-cased machine name to its pin, in byte order of the names.
using MachinePins = std::map<std::string, MachinePin>;

// No file: no pins. Any other failure: `kMachineKeysUnusable`.
Result<MachinePins> read_machine_keys(const std::filesystem::path& data_dir);
Status save_machine_keys(const std::filesystem::path& data_dir, const MachinePins& pins);

// Whether the machine (any case) has a pin; an unreadable file pins nothing.
bool machine_key_pinned(const std::filesystem::path& data_dir, std::string_view machine);
bool is_machine_target(std::string_view text);

// The pins as an array of {"by", "machine", "pinned_at", "public_key"}, or {"error": …}.
json::Value run_machine_keys(const std::filesystem::path& data_dir);
// Pins `key` for `machine` by the person: {"machine", "public_key", "replaced"}.
Result<json::Value> run_machine_trust(const std::filesystem::path& data_dir, std::string_view machine,
                                      std::string_view key, int64_t now);
// The bytes a proof signs for a 32-byte challenge.
std::string machine_proof_message(std::string_view challenge);
// Signs a challenge (64 hexadecimal characters) with this computer's settings signing key:
// {"public_key", "signature"}.
Result<json::Value> run_machine_prove(const std::filesystem::path& data_dir, AccountStore& store,
                                      std::string_view challenge, int64_t now);

// One proof over ssh: "pinned", "matched" or "unproven", or the refusal message.
Result<std::string> prove_machine_over_ssh(const std::filesystem::path& data_dir, const std::string& machine,
                                           const RemoteTool& tool, const SshRunner& runner, int64_t now,
                                           RandomSource& random = system_random());

// A runner for the commands of one operation to one machine: before the first command it proves
// the machine once (at `now()`), and after a refusal every command answers that refusal unrun.
// Copies share the one outcome; concurrent first commands wait for the one proof.
SshRunner proved_ssh_runner(const std::filesystem::path& data_dir, const std::string& machine, const RemoteTool& tool,
                            SshRunner runner, std::function<int64_t()> now);

}  // namespace lanternwick
