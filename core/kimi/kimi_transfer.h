// Moving a Kimi Code sign-in between the person's machines. The sign-in package ("kimi-home/1":
// the label, region, nickname, tier and up to three login files of a home) is written and read
// here; `kimi_receive` takes one in as a new account; sending runs the other machine's tool over
// ssh (list, receive, and a removal that undoes a half-finished receive) and marks the account
// moved; `kimi_surrender` gives a sign-in back to the machine that calls it back; the call back
// unpacks the returned package here and clears the mark. The steps that ask Kimi whether a sign-in
// works are the caller's, between the two halves of a receive and of a call back.
// The package holds the person's sign-in: it goes only on the other tool's standard input or in
// the surrender's answer, never into an argument, a log line or a file outside the two homes.
// Thread-safety: no state; any thread. Every call blocks on the file system, and the ones that
// take a runner block on ssh too: callers run them through the blocking bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/kimi/kimi_homes.h"
#include "core/programs/remote_command.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace kimi_message {
inline constexpr char kNotAPackage[] = "This is not a Kimi Code sign-in Lanternwick moves. Nothing was saved.";
inline constexpr char kNotMovable[] =
    "This Kimi Code account's login files cannot be moved. Sign in to it again, then move it.";
inline constexpr char kReceivedUnchecked[] =
    "Kimi did not answer the moved sign-in on this machine, so it was not saved.";
inline constexpr char kOnItsOwn[] = "A Kimi Code account moves on its own: leave out the group and --delegate.";
inline constexpr char kMarked[] = "This account is already used elsewhere or turned off here.";
inline constexpr char kNoListing[] =
    "The other machine's Lanternwick did not answer over ssh. Nothing changed; check ssh and that Lanternwick runs "
    "there.";
inline constexpr char kNotSaved[] =
    "The other machine did not save the Kimi Code sign-in. Nothing changed here; check ssh and that its Lanternwick "
    "is current.";
inline constexpr char kKimiThere[] =
    "The other machine received the Kimi Code sign-in but Kimi did not answer it there. Nothing was saved there and "
    "it stays here.";
inline constexpr char kLost[] =
    "The other machine's answer was lost. This machine keeps the Kimi Code sign-in but no longer uses it; call it "
    "back with accounts recall.";
inline constexpr char kNotCalledBack[] =
    "This account was not given back by a call back here, so its mark stays. Nothing changed.";
inline constexpr char kUsedHere[] = "This account is used here, not on another machine.";
inline constexpr char kGivenBack[] =
    "This Kimi Code account's sign-in was given back to the machine that called it back. Remove it here with "
    "lanternwick kimi remove.";
inline constexpr char kNameRemoteId[] = "Name the account's id on the other machine; no recorded move names it.";
inline constexpr char kMayHold[] =
    "The other machine may hold this Kimi Code sign-in from the move. Name its account there with --remote-id, or "
    "remove it there, then call it back again.";
inline constexpr char kNotGivenBack[] =
    "The other machine did not give the sign-in back. Nothing changed; check ssh and its Lanternwick.";
inline constexpr char kBackUnchecked[] =
    "The Kimi Code sign-in came back but Kimi did not answer it here. It went back to the other machine.";
}  // namespace kimi_message

// The `to` of a mark set by giving a sign-in back.
inline constexpr char kCalledBack[] = "called back";

struct KimiPackage {
  json::Value package;
  std::filesystem::path credentials;
};
// The home's sign-in package; nothing is written or deleted.
Result<KimiPackage> collect_kimi_login_files(const std::filesystem::path& home, const KimiAccount& account,
                                             int64_t now, const KimiSettings& settings);

struct KimiUnpacked {
  std::string region;
  std::filesystem::path credentials;
};
// Checks the whole package, then writes its files into the home.
Result<KimiUnpacked> unpack_kimi_home(const std::filesystem::path& home, const json::Value& package);

// The home's region when it holds a credentials file for it, else `fallback`.
std::string kimi_sign_in_region(const std::filesystem::path& home, std::string_view fallback,
                                const KimiSettings& settings);

struct KimiListed {
  std::string id;
  int64_t added_at = 0;
};
// The usable rows of another machine's `accounts list` answer; none when it is not JSON.
std::optional<std::vector<KimiListed>> parse_kimi_account_listing(std::string_view text);

// The first half of `kimi_receive`: the package unpacked into a new home.
struct KimiReceiving {
  std::string id;
  std::filesystem::path home;
  std::string region;
  json::Value package;
};
Result<KimiReceiving> begin_kimi_receive(const std::filesystem::path& data_folder, std::string_view secret,
                                         const KimiSettings& settings);
// The second half, once Kimi was asked: `check` is the outcome of that question. The home goes
// again on every refusal. The new account.
Result<KimiAccount> finish_kimi_receive(AccountStore& store, const KimiReceiving& receiving, const Result<bool>& check);

// `kimi_surrender`: the package, with the account marked "called back"; with `undo` that mark
// cleared.
Result<json::Value> run_kimi_surrender(const std::filesystem::path& data_folder, AccountStore& store,
                                       const std::string& id, bool undo, int64_t now, const KimiSettings& settings);

struct KimiSend {
  std::filesystem::path data_folder;
  AccountStore* store = nullptr;
  std::string id;
  std::string machine;
  std::optional<std::string> pool;
  bool delegate = false;
  bool lease_hours = false;
  std::optional<std::string> program;
  std::optional<std::string> data_dir;
  KimiSettings settings;
};
// The runner of one move's commands to `machine`'s tool, made once the machine and the tool are
// known and checked; the caller's proves the machine before the first command goes out.
using MoveRunner = std::function<SshRunner(const std::string& machine, const RemoteTool& tool)>;

// Sends the account's sign-in to the other machine through the runner `runner_for` makes.
Result<json::Value> send_kimi_account(const KimiSend& send, const MoveRunner& runner_for);

// The first half of a call back: the other machine gave the sign-in back and it is unpacked here
// (`settled` is the whole answer when an unfinished move was settled without it).
struct KimiRecalling {
  std::string id;
  std::string machine;
  RemoteTool tool;
  std::string remote_id;
  std::filesystem::path home;
  std::filesystem::path credentials;
  std::string region;
  std::optional<json::Value> settled;
  SshRunner run;  // the move's runner, for the second half too
};
struct KimiRecall {
  std::filesystem::path data_folder;
  AccountStore* store = nullptr;
  std::string id;
  std::optional<std::string> from;
  std::optional<std::string> pool;
  std::optional<std::string> remote_id;
  std::optional<std::string> program;
  std::optional<std::string> data_dir;
  KimiSettings settings;
};
Result<KimiRecalling> begin_kimi_recall(const KimiRecall& recall, const MoveRunner& runner_for);
// The second half, once Kimi was asked about the returned sign-in, through the first half's runner.
Result<json::Value> finish_kimi_recall(AccountStore& store, const KimiRecalling& recalling, const Result<bool>& check);

}  // namespace lanternwick
