// The key vault Project Brindlepost, a separate program of its own (`project-brindlepost`), as this
// system runs it to add keys: finding the program and its home folder, reading the listing of its
// provider keys, and the run in which the vault hands one secret, on standard input, to one
// command of the `lanternwick` tool. The vault's storage is never read here and no secret passes
// through this process: the secret run is "/bin/sh -c" with a fixed script into which only the
// key's NAME (upper-case letters, digits and underscores) is written.
// Every run goes through the platform's capped run: own process group, null standard input,
// both output streams piped and capped, the group killed at the limit, the child reaped.
// Thread-safety: no shared state; any thread may call. The runs block for up to 5, 15 and 60
// seconds, so callers run them through the blocking bridge or on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kBrindlepostBinaryMissing[] =
    "Project Brindlepost is not installed. Install it, or set LANTERNWICK_BRINDLEPOST_BIN.";
inline constexpr char kBrindlepostNotInstalled[] =
    "Project Brindlepost is not installed on this computer, so no key can come from it. Save a key by name with "
    "lanternwick agents anthropic set or lanternwick agents openrouter set instead.";
inline constexpr char kBrindlepostNotListed[] =
    "Project Brindlepost did not list its keys. Check it with project-brindlepost full-path, then try again.";
inline constexpr char kBrindlepostBadName[] =
    "Name the key as Brindlepost does: project/env/NAME, with env local, stage or prod.";
inline constexpr char kBrindlepostNotSaved[] =
    "The key could not be saved from Brindlepost. Check the slot with project-brindlepost, then try again.";
inline constexpr char kBrindlepostTooSlow[] =
    "Saving the key from Brindlepost took longer than a minute and was stopped. It may have been saved: check the "
    "accounts and agent keys before adding it again.";
inline constexpr char kBrindlepostRefusedPrefix[] = "Project Brindlepost refused the key: ";

// What of a text the vault printed may be shown to the person: the text without its control
// characters (U+0000 to U+001F and U+007F to U+009F), cut after 300 characters; none when what is
// left looks like a secret (the vault's error text may quote the key it was handed), and empty
// for text that is not UTF-8. Not trimmed.
std::optional<std::string> vault_text_to_show(std::string_view text);

// A vault key's name, project/env/NAME: project 1 to 128 ASCII letters, digits, "-", "." and "_",
// the first a letter or digit; env "local", "stage" or "prod"; NAME 1 to 64 upper-case letters,
// digits and "_", the first a letter.
struct VaultKeyName {
  std::string project;
  std::string env;
  std::string name;
  std::string slot() const { return project + "/" + env + "/" + name; }
  friend bool operator==(const VaultKeyName&, const VaultKeyName&) = default;
};

// The name trimmed of white space and split at exactly two slashes, or kBrindlepostBadName.
Result<VaultKeyName> check_brindlepost_key_name(std::string_view text);

enum class VaultKeyKind { anthropic, openai, openrouter };
std::string_view vault_key_kind_name(VaultKeyKind kind);  // "anthropic", "openai", "openrouter"

struct VaultKey {
  VaultKeyName name;
  std::optional<std::string> expires;  // "YYYY-MM-DD"-shaped: 10 digits and hyphens
  std::optional<std::string> rotated;
  bool expired = false;
  VaultKeyKind kind = VaultKeyKind::anthropic;
  friend bool operator==(const VaultKey&, const VaultKey&) = default;
};

struct BrindlepostTool {
  std::string home;    // the absolute home folder the program printed
  std::string python;  // the interpreter of the home's scripts
};

// LANTERNWICK_BRINDLEPOST_BIN when set (used only when absolute and a regular file; no search
// otherwise), else "project-brindlepost" on the program search path; else
// kBrindlepostBinaryMissing.
Result<std::string> locate_brindlepost_binary(const platform::EnvLookup& env = platform::process_env);

// Asks the program for its home ("full-path", 5 s), which must hold "tools/vault.py", and chooses
// the interpreter: "python3" beside the program's real path, else the "bin/python3" of the first
// folder from the home upwards that holds "pyvenv.cfg", else "python3" on the search path. Every
// failure is kBrindlepostNotInstalled.
Result<BrindlepostTool> find_brindlepost_home(const platform::EnvLookup& env = platform::process_env);

// The provider keys of the listing script's output, in output order; lines that name none are
// skipped.
std::vector<VaultKey> read_vault_listing(std::string_view output);

// Runs "tools/vault.py list" (15 s) and reads its output; a failed run is kBrindlepostNotListed.
Result<std::vector<VaultKey>> list_brindlepost_keys(const BrindlepostTool& tool);

struct SecretRun {
  BrindlepostTool tool;
  VaultKeyName key;          // REQUIRES: passed `check_brindlepost_key_name`
  std::string program;       // the `lanternwick` tool that saves the key
  std::string data_dir;      // handed to it with "--data-dir"
  std::vector<std::string> args;  // its command, which reads the key from standard input
};

// The script after "/bin/sh -c": copies the secret out of the variable NAME, unsets it, and pipes
// it without a line end into "$0" "$@".
std::string brindlepost_secret_script(std::string_view name);

// Makes the vault run the saving command with the secret on its standard input, and answers what
// that command answered: the "data" of the first JSON line of its output when that is an object
// with "data", else that line's value. A refusal is the command's own "error" text (from a JSON
// line of its output, then of its error output), else the vault's "use_secret: " reason after
// kBrindlepostRefusedPrefix, else kBrindlepostNotSaved; a text that looks like a secret is never
// shown. Killed at `limit`: kBrindlepostTooSlow.
Result<json::Value> run_brindlepost_secret(const SecretRun& run,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// The answer of a secret run that exited with `exit_status`, read from its standard output and
// error output as `run_brindlepost_secret` reads them.
Result<json::Value> read_secret_run_answer(int exit_status, std::string_view output, std::string_view errors);

}  // namespace lanternwick
