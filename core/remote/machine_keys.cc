#include "core/remote/machine_keys.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/digest.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/accounts/settings_signer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::string_view kProofTag = "lanternwick-machine-proof/1";

Mutex& keys_mutex() {
  static Mutex mutex;
  return mutex;
}

std::filesystem::path keys_path(const std::filesystem::path& data_dir) { return data_dir / kMachineKeysFile; }

bool valid_key_text(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  return bytes && bytes->size() == kEd25519PublicBytes;
}

// One pin: exactly its three members, each once and of its type.
std::optional<MachinePin> read_pin(const json::Value& value) {
  if (!value.is_object() || value.members().size() != 3 || json::has_repeated_key(value)) return std::nullopt;
  const json::Value* key = value.find("public_key");
  const json::Value* at = value.find("pinned_at");
  const json::Value* by = value.find("by");
  MachinePin pin;
  if (!key || !key->is_string() || !at || !at->get_i64(pin.pinned_at) || !by || !by->is_string()) return std::nullopt;
  pin.public_key = key->as_string();
  pin.by = by->as_string();
  return pin;
}

std::string write_pins(const MachinePins& pins) {
  std::string out = "{\n  \"machines\": {";
  bool first = true;
  for (const auto& [name, pin] : pins) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    ";
    json::append_quoted(out, name);
    out += ": {\n      \"public_key\": ";
    json::append_quoted(out, pin.public_key);
    out += ",\n      \"pinned_at\": " + std::to_string(pin.pinned_at) + ",\n      \"by\": ";
    json::append_quoted(out, pin.by);
    out += "\n    }";
  }
  out += first ? "}\n}" : "\n  }\n}";
  return out;
}

Result<MachinePins> read_keys_unlocked(const std::filesystem::path& data_dir) {
  const std::string path = keys_path(data_dir).string();
  if (auto facts = platform::link_status(path); !facts.ok() && facts.error().not_found()) return MachinePins{};
  auto text = read_private_file(path, kMachineKeysLimit);
  if (!text.ok()) return Error{kMachineKeysUnusable};
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object() || value->members().size() != 1 || json::has_repeated_key(*value)) {
    return Error{kMachineKeysUnusable};
  }
  const json::Value* machines = value->find("machines");
  if (!machines || !machines->is_object() || json::has_repeated_key(*machines)) return Error{kMachineKeysUnusable};
  MachinePins pins;
  for (const json::Member& m : machines->members()) {
    auto pin = read_pin(m.value);
    if (!pin) return Error{kMachineKeysUnusable};
    pins.insert_or_assign(m.key, std::move(*pin));
  }
  return pins;
}

Status save_keys_unlocked(const std::filesystem::path& data_dir, const MachinePins& pins) {
  if (!write_private_file(keys_path(data_dir).string(), write_pins(pins)).ok()) return Error{kMachineKeysUnusable};
  return {};
}

std::optional<std::string> decode_challenge(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string member_text(const json::Value& answer, std::string_view key) {
  const json::Value* value = answer.is_object() ? answer.find(key) : nullptr;
  return value && value->is_string() ? std::string(trim_ascii_space(value->as_string())) : std::string();
}

// The key text the answer proves for `challenge`, or none when it proves nothing.
std::optional<std::string> proved_key(const Result<std::string>& ran, std::string_view challenge) {
  auto answer = json::read_strict(ran.ok() ? *ran : ran.message());
  if (!answer.ok()) return std::nullopt;
  std::string key_text = member_text(*answer, "public_key");
  auto key = base64_decode_strict(key_text);
  auto signature = base64_decode_strict(member_text(*answer, "signature"));
  if (!key || key->size() != kEd25519PublicBytes || !signature) return std::nullopt;
  if (!ed25519_verify(*key, machine_proof_message(challenge), *signature)) return std::nullopt;
  return key_text;
}

}  // namespace

Result<MachinePins> read_machine_keys(const std::filesystem::path& data_dir) {
  MutexLock lock(keys_mutex());
  return read_keys_unlocked(data_dir);
}

Status save_machine_keys(const std::filesystem::path& data_dir, const MachinePins& pins) {
  MutexLock lock(keys_mutex());
  return save_keys_unlocked(data_dir, pins);
}

bool machine_key_pinned(const std::filesystem::path& data_dir, std::string_view machine) {
  auto pins = read_machine_keys(data_dir);
  return pins.ok() && pins->contains(ascii_lower(machine));
}

bool is_machine_target(std::string_view text) { return !check_machine_name(text).has_value(); }

json::Value run_machine_keys(const std::filesystem::path& data_dir) {
  auto pins = read_machine_keys(data_dir);
  if (!pins.ok()) return json::Value::object({{"error", json::Value::string(pins.message())}});
  json::Value::Items rows;
  for (const auto& [name, pin] : *pins) {
    rows.push_back(json::Value::object({{"by", json::Value::string(pin.by)},
                                        {"machine", json::Value::string(name)},
                                        {"pinned_at", json::Value::signed_integer(pin.pinned_at)},
                                        {"public_key", json::Value::string(pin.public_key)}}));
  }
  return json::Value::array(std::move(rows));
}

Result<json::Value> run_machine_trust(const std::filesystem::path& data_dir, std::string_view machine,
                                      std::string_view key, int64_t now) {
  if (auto refused = check_machine_name(machine)) return Error{*refused};
  const std::string key_text(trim_ascii_space(key));
  if (!valid_key_text(key_text)) return Error{kNotMachineKey};
  const std::string name = ascii_lower(machine);
  MutexLock lock(keys_mutex());
  LW_ASSIGN_OR_RETURN(MachinePins pins, read_keys_unlocked(data_dir));
  json::Value replaced;
  if (auto old = pins.find(name); old != pins.end()) replaced = json::Value::string(old->second.public_key);
  pins.insert_or_assign(name, MachinePin{key_text, now, "person"});
  LW_RETURN_IF_ERROR(save_keys_unlocked(data_dir, pins));
  return json::Value::object({{"machine", json::Value::string(name)},
                              {"public_key", json::Value::string(key_text)},
                              {"replaced", std::move(replaced)}});
}

std::string machine_proof_message(std::string_view challenge) {
  std::string message(kProofTag);
  message.push_back('\n');
  message.append(challenge);
  return message;
}

Result<json::Value> run_machine_prove(const std::filesystem::path& data_dir, AccountStore& store,
                                      std::string_view challenge, int64_t now) {
  auto bytes = decode_challenge(challenge);
  if (!bytes) return Error{kBadChallenge};
  LW_ASSIGN_OR_RETURN(Signature signature, sign_settings_bytes(data_dir, store, machine_proof_message(*bytes), now));
  return json::Value::object(
      {{"public_key", json::Value::string(signature.key)}, {"signature", json::Value::string(signature.sig)}});
}

Result<std::string> prove_machine_over_ssh(const std::filesystem::path& data_dir, const std::string& machine,
                                           const RemoteTool& tool, const SshRunner& runner, int64_t now,
                                           RandomSource& random) {
  if (auto refused = check_machine_name(machine)) return Error{*refused};
  const std::string name = ascii_lower(machine);
  LW_ASSIGN_OR_RETURN(MachinePins before, read_machine_keys(data_dir));
  const bool pinned_before = before.contains(name);

  std::optional<std::string> key_text;
  std::array<uint8_t, 32> challenge{};
  if (random.fill(challenge)) {
    const std::string challenge_bytes(challenge.begin(), challenge.end());
    const std::string line =
        remote_command_line(tool, {"--json", "machines", "prove", "--nonce", hex_lower(challenge)});
    key_text = proved_key(runner(ssh_args(machine, line), std::nullopt), challenge_bytes);
  }
  if (!key_text) {
    if (pinned_before) return Error{kMachineNotProved};
    return std::string("unproven");
  }

  // The pin is looked at again under the lock: another proof or a trust may have set it meanwhile.
  MutexLock lock(keys_mutex());
  LW_ASSIGN_OR_RETURN(MachinePins pins, read_keys_unlocked(data_dir));
  if (auto pin = pins.find(name); pin != pins.end()) {
    if (pin->second.public_key == *key_text) return std::string("matched");
    return Error{kMachineOtherKey};
  }
  pins.insert_or_assign(name, MachinePin{*key_text, now, "first-proof"});
  LW_RETURN_IF_ERROR(save_keys_unlocked(data_dir, pins));
  return std::string("pinned");
}

SshRunner proved_ssh_runner(const std::filesystem::path& data_dir, const std::string& machine, const RemoteTool& tool,
                            SshRunner runner, std::function<int64_t()> now) {
  struct Gate {
    Mutex mutex;
    std::optional<Result<std::string>> outcome GUARDED_BY(mutex);
  };
  auto gate = std::make_shared<Gate>();
  return [gate, data_dir, machine, tool, runner = std::move(runner), now = std::move(now)](
             const std::vector<std::string>& args, const std::optional<std::string>& input) -> Result<std::string> {
    {
      MutexLock lock(gate->mutex);
      if (!gate->outcome) gate->outcome = prove_machine_over_ssh(data_dir, machine, tool, runner, now());
      if (!gate->outcome->ok()) return gate->outcome->error();
    }
    return runner(args, input);
  };
}

}  // namespace lanternwick
