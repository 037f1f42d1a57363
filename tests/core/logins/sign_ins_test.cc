// Sign-ins made with the stand-in provider programs of tests/support/programs, run for real in
// sign-in folders of a temporary data folder: started, followed, handed a code, finished into the
// store or cancelled.
#include "core/logins/sign_ins.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include "base/identifiers.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/store_accounts.h"
#include "core/files/private_storage.h"
#include "platform/child_processes.h"
#include "tests/core/logins/sign_in_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/failing_system_calls.h"
#include "tests/support/fixed_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPersonA[] = "aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa";

// Until a thread of this process is named `name` (as the system keeps it, at most 15 bytes).
void wait_for_thread_named(const std::string& name) {
  while (true) {
    std::error_code ec;
    for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
      std::string comm = testing::TempDir::read(task->path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The message of a refusal; empty when the call succeeded.
template <class R>
std::string refusal(const R& result) {
  return result.ok() ? std::string() : result.message();
}

class SignIns : public testing::SignInTest {
 protected:
  std::string begin(const std::string& label = "Work", const std::string& pool = "default") {
    auto begun = begin_login(context_, Provider::claude, label, pool, true);
    EXPECT_TRUE(begun.ok()) << begun.message();
    return begun.ok() ? begun->login_id : "";
  }
  // Polls the sign-in until `done` holds of its status.
  template <class F>
  SignInStatus wait_for(const std::string& id, F done) {
    while (true) {
      auto status = login_status(context_, id);
      if (!status.ok()) {
        ADD_FAILURE() << status.message();
        return {};
      }
      if (done(*status)) return *status;
      std::this_thread::sleep_for(20ms);
    }
  }
  SignInStatus wait_for_address(const std::string& id) {
    return wait_for(id, [](const SignInStatus& s) { return s.manual_url.has_value() || s.state != SignInState::pending; });
  }
  SignInStatus wait_for_end(const std::string& id) {
    return wait_for(id, [](const SignInStatus& s) { return s.state != SignInState::pending; });
  }
  // A headless sign-in taken to "complete" with `code`.
  std::string complete(const std::string& code, const std::string& label = "Work", const std::string& pool = "default") {
    const std::string id = begin(label, pool);
    wait_for_address(id);
    EXPECT_TRUE(submit_login_code(context_, id, code).ok());
    EXPECT_EQ(wait_for_end(id).state, SignInState::complete);
    return id;
  }
  fs::path folder_of(const std::string& id) const { return dir_.path() / "logins" / id; }
};

TEST_F(SignIns, HeadlessSignInIsFollowedFinishedAndItsFolderRemoved) {
  const std::string id = begin();
  EXPECT_EQ(id.size(), 36u);
  const SignInStatus waiting = wait_for_address(id);
  EXPECT_EQ(waiting.state, SignInState::pending);
  ASSERT_TRUE(waiting.manual_url);
  EXPECT_EQ(waiting.manual_url->rfind("https://claude.ai/oauth/authorize?", 0), 0u);
  // The program is followed by a thread of its own name.
  wait_for_thread_named(std::string("lanternwick-headless-login").substr(0, 15));

  ASSERT_TRUE(submit_login_code(context_, id, "  code-1\n").ok());
  const SignInStatus ended = wait_for_end(id);
  EXPECT_EQ(ended.state, SignInState::complete);
  EXPECT_FALSE(ended.manual_url);  // the log still holds it
  // The browser stand-in only recorded the loopback listener's address, which is never offered.
  EXPECT_NE(testing::TempDir::read(folder_of(id) / ".browser-urls").find("redirect_uri=http%3A%2F%2Flocalhost"),
            std::string::npos);

  auto finished = finish_login(context_, id);
  ASSERT_TRUE(finished.ok()) << finished.message();
  EXPECT_EQ(finished->account.label, "Work");
  EXPECT_EQ(finished->account.external_identity->account_id, kPersonA);
  EXPECT_TRUE(finished->cleanup_done);
  EXPECT_FALSE(finished->signed_in_again);
  EXPECT_FALSE(fs::exists(folder_of(id)));
  EXPECT_EQ(read_account_credential(*store_, finished->account.id).value().access_token, "sk-ant-oat01-code-1");

  // Finished: still known, answered again without capturing anything.
  EXPECT_EQ(login_status(context_, id).value().state, SignInState::complete);
  auto again = finish_login(context_, id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->account.id, finished->account.id);
  EXPECT_TRUE(again->cleanup_done);
  EXPECT_EQ(current().accounts.size(), 1u);
}

// A sign-in finished before is answered again after its leftover folder is cleaned once more;
// that cleanup (the Secret Service's delete of the program's item may be slow) keeps no other
// sign-in waiting: another caller lists the pending ones while it runs.
TEST_F(SignIns, AFinishedSignInsLeftoverIsCleanedWithoutHoldingUpThePendingOnes) {
  const std::string id = "aaaaaaaa-3333-4333-8333-aaaaaaaaaaaa";
  const fs::path folder = folder_of(id);
  fs::create_directories(folder);
  tables_.finished.with([&](std::deque<FinishedSignIn>& finished) {
    finished.push_back(FinishedSignIn{id, testing::account(1), true});
  });
  tables_.leftover.with([&](std::vector<PendingSignIn>& leftover) {
    leftover.push_back(PendingSignIn{id, "", "default", folder, Provider::claude});
  });
  const std::string other = "bbbbbbbb-3333-4333-8333-bbbbbbbbbbbb";
  tables_.pending.with([&](std::map<std::string, PendingSignIn>& pending) {
    pending[other] = PendingSignIn{other, "", "default", folder_of(other), Provider::claude};
  });
  const EnvReader env = context_.env;
  std::vector<size_t> listed;
  context_.env = [&, env](const char* name) -> std::optional<std::string> {
    // The cleanup asks for the login user before it deletes the item.
    if (std::string_view(name) == "USER") {
      listed.push_back(std::async(std::launch::async, [&] { return pending_logins(context_).size(); }).get());
    }
    return env(name);
  };

  auto again = finish_login(context_, id);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->account.id, testing::account(1).id);
  EXPECT_TRUE(again->signed_in_again);
  EXPECT_EQ(listed, std::vector<size_t>{1});
}

TEST_F(SignIns, SignInOfAKnownIdentityRenewsItsAccountsAndAddsOneOnlyWithALabelElsewhere) {
  auto first = finish_login(context_, complete("code-1", "Work", "default"));
  ASSERT_TRUE(first.ok()) << first.message();

  // Same identity, another group, no label: only the saved account is renewed.
  auto renewed = finish_login(context_, complete("code-2", "", "team"));
  ASSERT_TRUE(renewed.ok()) << renewed.message();
  EXPECT_TRUE(renewed->signed_in_again);
  EXPECT_EQ(renewed->account.id, first->account.id);
  EXPECT_EQ(current().accounts.size(), 1u);
  EXPECT_EQ(read_account_credential(*store_, first->account.id).value().access_token, "sk-ant-oat01-code-2");

  // With a label: renewed as well, and a new account joins the sign-in's group.
  auto added = finish_login(context_, complete("code-3", "Team seat", "team"));
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_TRUE(added->signed_in_again);
  EXPECT_NE(added->account.id, first->account.id);
  EXPECT_EQ(added->account.pool, "team");
  EXPECT_EQ(added->account.label, "Team seat");
  EXPECT_EQ(read_account_credential(*store_, first->account.id).value().access_token, "sk-ant-oat01-code-3");
}

// A sign-in the group already holds under an account saved without an identity is that account
// signed in again: it takes the identity, and no second account is refused or made.
TEST_F(SignIns, SignInTheGroupHoldsWithoutAnIdentityUpdatesThatAccount) {
  SaveAccountRequest earlier;
  earlier.label = "Saved before";
  earlier.credential.access_token = "sk-ant-oat01-code-5";
  auto saved = save_account(*store_, earlier);
  ASSERT_TRUE(saved.ok()) << saved.message();

  auto finished = finish_login(context_, complete("code-5", "Work", "default"));
  ASSERT_TRUE(finished.ok()) << finished.message();
  EXPECT_EQ(finished->account.id, saved->id);
  EXPECT_EQ(finished->account.external_identity->account_id, kPersonA);
  EXPECT_EQ(current().accounts.size(), 1u);
}

TEST_F(SignIns, UnfinishedSignInsStayPendingAndEndedOnesTakeNoCode) {
  mode("exit-1");
  const std::string failed = begin();
  EXPECT_EQ(wait_for_end(failed).state, SignInState::ended);
  EXPECT_EQ(refusal(submit_login_code(context_, failed, "code")), login_message::kNotWaiting);
  EXPECT_EQ(refusal(finish_login(context_, failed)), login_message::kNotCompleteUnsafe);
  ASSERT_TRUE(write_private_file((folder_of(failed) / ".completed").string(), "complete\n").ok());
  EXPECT_EQ(refusal(finish_login(context_, failed)), login_message::kNotComplete);
  EXPECT_EQ(pending_logins(context_).size(), 1u);

  // A program that gave up its input: the write fails instead of ending this process.
  mode("close-input");
  const std::string closed = begin();
  wait_for_address(closed);
  EXPECT_EQ(refusal(submit_login_code(context_, closed, "code")), login_message::kNotWaiting);
  EXPECT_EQ(refusal(submit_login_code(context_, closed, "two words")), login_message::kNotACode);
  EXPECT_EQ(refusal(submit_login_code(context_, "nope", "code")), login_message::kNotFound);
}

TEST_F(SignIns, CodexSignInInATerminalLeavesItsFileSignInInTheFolder) {
  // The "terminal" runs the launch script with the code already typed.
  const fs::path terminal = dir_.write("terminal", "#!/bin/sh\necho code-9 | \"$1\"\n");
  fs::permissions(terminal, fs::perms::owner_all);
  context_.env = testing::env_with({{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"},
                                    {"HOME", (dir_.path() / "home").string()},
                                    {"USER", "tester"},
                                    {"LANTERNWICK_TERMINAL", terminal.string()}});
  auto begun = begin_login(context_, Provider::codex, "Codex work", "default", false);
  ASSERT_TRUE(begun.ok()) << begun.message();
  EXPECT_EQ(begun->message, login_message::kTerminalStarted);
  EXPECT_EQ(testing::TempDir::read(folder_of(begun->login_id) / "config.toml"), "cli_auth_credentials_store = \"file\"\n");
  EXPECT_EQ(wait_for_end(begun->login_id).state, SignInState::complete);
  auto finished = finish_login(context_, begun->login_id);
  ASSERT_TRUE(finished.ok()) << finished.message();
  EXPECT_EQ(finished->account.provider, Provider::codex);
  EXPECT_EQ(finished->account.label, "Codex work");
  EXPECT_EQ(read_account_credential(*store_, finished->account.id).value().access_token, "codex-access-code-9");
  EXPECT_FALSE(fs::exists(folder_of(begun->login_id)));
}

TEST_F(SignIns, TerminalSignInHandsItsReservationToTheTerminalAndAHeadlessOneReleasesIt) {
  // A terminal that opens nothing: the script never runs, so the folder shows what the start left.
  context_.env = testing::env_with({{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"},
                                    {"HOME", (dir_.path() / "home").string()},
                                    {"USER", "tester"},
                                    {"LANTERNWICK_TERMINAL", "/bin/true"}});
  auto begun = begin_login(context_, Provider::claude, "Work", "default", false);
  ASSERT_TRUE(begun.ok()) << begun.message();
  const fs::path folder = folder_of(begun->login_id);
  EXPECT_EQ(testing::TempDir::read(folder / ".launch-pending"), R"({"by":"terminal","pid":null})");
  const std::string script = testing::TempDir::read(folder / "launch.command");
  const size_t unset = script.find("\nunset ");
  ASSERT_NE(unset, std::string::npos) << script;
  const std::string line = script.substr(unset + 1, script.find('\n', unset + 1) - unset - 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 28) << line;
  EXPECT_NE(script.find("export CLAUDE_CONFIG_DIR=" + shell_quote(folder.string()) + "\n"), std::string::npos) << script;
  EXPECT_EQ(fs::status(folder / "launch.command").permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string headless = begin();
  EXPECT_FALSE(fs::exists(folder_of(headless) / ".launch-pending"));
  EXPECT_TRUE(cancel_login(context_, headless).ok());
}

TEST_F(SignIns, SignInWhoseTerminalFailsGivesUpItsReservationButKeepsItsFiles) {
  context_.env = testing::env_with({{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"},
                                    {"HOME", (dir_.path() / "home").string()},
                                    {"USER", "tester"},
                                    {"LANTERNWICK_TERMINAL", (dir_.path() / "no-terminal").string()}});
  EXPECT_FALSE(begin_login(context_, Provider::codex, "Work", "default", false).ok());
  EXPECT_TRUE(pending_logins(context_).empty());
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logins")) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / ".login.json"));
  EXPECT_TRUE(fs::exists(folders[0] / "config.toml"));
  EXPECT_FALSE(fs::exists(folders[0] / ".launch-pending"));
}

TEST_F(SignIns, CancelKillsAProgramThatIgnoresTermAndRemovesTheFolder) {
  mode("ignore-term");
  const std::string id = begin();
  const int program = testing::wait_for_pid_file(dir_.path() / "stand-in-pid");
  ASSERT_GT(program, 0);
  // SIGTERM first, and time to answer it: the program notes the TERM before the SIGKILL comes, and
  // the cancel returns only once the program is gone.
  ASSERT_TRUE(cancel_login(context_, id).ok());
  EXPECT_EQ(testing::TempDir::read(dir_.path() / "stand-in-signals"), "TERM\n") << "killed before the grace ran out";
  testing::wait_until_ended(program);  // the program ends with its cancel
  EXPECT_FALSE(fs::exists(folder_of(id)));
  EXPECT_EQ(refusal(login_status(context_, id)), login_message::kNotFound);
  EXPECT_TRUE(pending_logins(context_).empty());
}

TEST_F(SignIns, TerminalSessionThatRunsSomethingElseIsNeverSignalled) {
  // A terminal sign-in whose recorded shell id now names an unrelated process.
  platform::ChildSpawn spawn;
  spawn.argv = {"/bin/sleep", "30"};
  auto other = platform::spawn_child(spawn);
  ASSERT_TRUE(other.ok());
  const fs::path folder = dir_.path() / "logins" / "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(write_private_file((folder / ".session-pid").string(), std::to_string(other->pid) + "\n").ok());
  ASSERT_TRUE(write_private_file((folder / "launch.command").string(), "#!/bin/sh\n").ok());
  tables_.pending.with([&](auto& pending) {
    pending["t"] = PendingSignIn{"t", "", "default", folder, Provider::codex, false, std::nullopt};
  });
  EXPECT_EQ(refusal(cancel_login(context_, "t")), login_message::kCouldNotEnd);
  EXPECT_FALSE(platform::reap_child(other->pid, false)) << "the unrelated process was signalled";
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(pending_logins(context_).size(), 1u);
  platform::signal_process(other->pid, platform::ProcessSignal::kill);
  platform::reap_child(other->pid, true);
}

TEST_F(SignIns, TerminalSessionThatLeadsItsGroupIsEndedByTheGroupsSignalAlone) {
  // The terminal's shell leads its own group and notes each hangup it takes.
  const fs::path folder = dir_.path() / "logins" / testing::id(2);
  const std::string noted = (dir_.path() / "signals").string();
  const std::string ready = (folder / "ready").string();
  const fs::path script = folder / "launch.command";
  ASSERT_TRUE(write_private_file(script.string(), "trap 'echo HUP >> \"" + noted + "\"; exit 0' HUP\n" +
                                                      "echo $$ > \"" + ready + ".new\" && mv \"" + ready +
                                                      ".new\" \"" + ready + "\"\n" +
                                                      "while :; do sleep 1; done\n")
                  .ok());
  platform::ChildSpawn spawn;
  spawn.argv = {"/bin/sh", script.string()};
  auto shell = platform::spawn_child(spawn);
  ASSERT_TRUE(shell.ok());
  ASSERT_EQ(testing::wait_for_pid_file(ready), shell->pid);
  ASSERT_TRUE(write_private_file((folder / ".session-pid").string(), std::to_string(shell->pid) + "\n").ok());
  tables_.pending.with([&](auto& pending) {
    pending["t"] = PendingSignIn{"t", "", "default", folder, Provider::codex, false, std::nullopt};
  });
  // Through the handle only the liveness probe passes: the hangup must come by the group.
  std::string problem = "not run";
  const bool filtered = testing::run_with_failing_call_unless(SYS_pidfd_send_signal, 1, 0, EPERM, [&] {
    problem = refusal(cancel_login(context_, "t"));
  });
  const std::string signals = filtered ? testing::TempDir::read(noted) : "";
  platform::signal_process(shell->pid, platform::ProcessSignal::kill);
  platform::reap_child(shell->pid, true);
  if (!filtered) GTEST_SKIP() << "this kernel refuses a seccomp filter";
  EXPECT_EQ(problem, "");
  EXPECT_EQ(signals, "HUP\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(pending_logins(context_).empty());
}

TEST_F(SignIns, OnlyAFreshTerminalReservationHoldsACancel) {
  // A terminal sign-in whose window never ran its script: the reservation it handed over stays.
  const fs::path folder = dir_.path() / "logins" / testing::id(1);
  ASSERT_TRUE(write_private_file((folder / ".launch-pending").string(), R"({"by":"terminal","pid":null})").ok());
  fs::last_write_time(folder / ".launch-pending", fs::file_time_type::clock::from_sys(clock_.wall_now()));
  tables_.pending.with([&](auto& pending) {
    pending["t"] = PendingSignIn{"t", "", "default", folder, Provider::codex, false, std::nullopt};
  });
  EXPECT_EQ(refusal(cancel_login(context_, "t")), login_message::kStillOpening);
  clock_.advance(601s);
  EXPECT_EQ(refusal(cancel_login(context_, "t")), "");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(pending_logins(context_).empty());
}

TEST_F(SignIns, FoldersThatOutliveARestartAreTakenBackWhenTheyCanStillFinish) {
  const auto folder = [&](int n, const std::string& marker) {
    const fs::path f = dir_.path() / "logins" / testing::id(n);
    EXPECT_TRUE(write_private_file((f / ".login.json").string(), login_record_text({Provider::claude, "", "default", n})).ok());
    if (!marker.empty()) { EXPECT_TRUE(write_private_file((f / marker).string(), "complete").ok()); }
    return f;
  };
  for (int n = 1; n <= 5; ++n) folder(n, ".completed");
  folder(6, ".headless");  // its program went with the old service
  folder(7, ".launch-pending");
  ASSERT_TRUE(write_private_file((dir_.path() / "logins" / "not-an-id" / ".completed").string(), "complete").ok());
  adopt_sign_ins(context_);
  std::vector<std::string> ids;
  for (const PendingListing& row : pending_logins(context_)) ids.push_back(row.login_id);
  EXPECT_EQ(ids, (std::vector<std::string>{testing::id(3), testing::id(4), testing::id(5), testing::id(7)}));
  EXPECT_EQ(pending_logins(context_).front().state, SignInState::complete);
}

// The listing follows the records' start times, a sign-in without a readable record first; only a
// ".completed" of exactly "complete" makes a sign-in complete.
TEST_F(SignIns, PendingSignInsAreListedByTheirStartWithAnUnreadableRecordFirst) {
  const auto pending = [&](int n, std::optional<int64_t> started, const std::string& completed) {
    const fs::path f = dir_.path() / "logins" / testing::id(n);
    if (started) {
      EXPECT_TRUE(write_private_file((f / ".login.json").string(),
                                     login_record_text({Provider::claude, "", "default", *started}))
                      .ok());
    }
    if (!completed.empty()) { EXPECT_TRUE(write_private_file((f / ".completed").string(), completed).ok()); }
    tables_.pending.lock()->emplace(testing::id(n),
                                    PendingSignIn{testing::id(n), "Work", "default", f, Provider::claude, false, {}});
  };
  pending(1, 20, "complete");
  pending(2, std::nullopt, "complete\n");
  pending(3, 10, "");
  std::vector<std::pair<std::string, SignInState>> rows;
  for (const PendingListing& row : pending_logins(context_)) rows.push_back({row.login_id, row.state});
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, SignInState>>{{testing::id(2), SignInState::pending},
                                                                    {testing::id(3), SignInState::pending},
                                                                    {testing::id(1), SignInState::complete}}));
}

// Sign-ins already pending count against the four: the newest folders fill what is left, and the
// answer counts only those taken back.
TEST_F(SignIns, AdoptionStopsWhenThePendingTableHoldsFour) {
  for (int n = 1; n <= 3; ++n) {
    const fs::path f = dir_.path() / "logins" / testing::id(n);
    ASSERT_TRUE(write_private_file((f / ".login.json").string(), login_record_text({Provider::claude, "", "default", n})).ok());
    ASSERT_TRUE(write_private_file((f / ".completed").string(), "complete").ok());
  }
  tables_.pending.with([&](auto& pending) {
    for (const char* id : {"a", "b"}) {
      pending[id] = PendingSignIn{id, "", "default", dir_.path() / id, Provider::codex, false, std::nullopt};
    }
  });
  EXPECT_EQ(adopt_sign_ins(context_), 2u);
  const auto pending = tables_.pending.copy();
  EXPECT_EQ(pending.size(), 4u);
  EXPECT_TRUE(pending.contains(testing::id(3)));
  EXPECT_TRUE(pending.contains(testing::id(2)));
  EXPECT_EQ(adopt_sign_ins(context_), 0u);
}

TEST_F(SignIns, StartIsRefusedBeforeAnyFolderIsMade) {
  EXPECT_EQ(refusal(begin_login(context_, Provider::codex, "", "default", true)), login_message::kCodexHeadless);
  EXPECT_EQ(refusal(begin_login(context_, Provider::claude, "", "Bad", true)), login_message::kPool);
  SignInContext no_program = context_;
  no_program.env = testing::env_with({{"PATH", "/nonexistent"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(refusal(begin_login(no_program, Provider::claude, "", "default", true)), login_message::kNoProgram);
  EXPECT_FALSE(fs::exists(dir_.path() / "logins") && !fs::is_empty(dir_.path() / "logins"));
  // A "logins" that is no folder answers the private storage's own message, which names the fault.
  fs::remove_all(dir_.path() / "logins");
  dir_.write("logins", "x");
  const std::string unsafe = ensure_private_dir((dir_.path() / "logins").string()).message();
  EXPECT_NE(unsafe, login_message::kCouldNotStart);
  EXPECT_EQ(refusal(begin_login(context_, Provider::claude, "", "default", true)), unsafe);
  fs::remove(dir_.path() / "logins");

  mode("hang");
  for (int i = 0; i < 4; ++i) begin();
  EXPECT_EQ(refusal(begin_login(context_, Provider::claude, "", "default", true)), login_message::kTooMany);
  EXPECT_EQ(pending_logins(context_).size(), 4u);
}

// The same bytes on every call, so the id of the next sign-in is known beforehand.
class RepeatingRandom : public RandomSource {
 public:
  bool fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t{0x5A});
    return true;
  }
};

TEST_F(SignIns, BrowserScriptThatCannotBeWrittenAnswersThePrivateWritesOwnMessage) {
  RepeatingRandom random;
  context_.random = &random;
  const fs::path folder = folder_of(*new_uuid_v4(random));
  // A folder where "browser.sh" goes: the script cannot be put in its place.
  fs::create_directories(folder / "browser.sh" / "inside");
  fs::permissions(dir_.path() / "logins", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const std::string failed = write_private_file((folder / "browser.sh").string(), "x").message();
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed, "Managed file permissions unavailable.");
  EXPECT_EQ(refusal(begin_login(context_, Provider::claude, "Work", "default", true)), failed);
  EXPECT_TRUE(pending_logins(context_).empty());
  EXPECT_FALSE(fs::exists(folder / ".launch-pending"));
}

TEST_F(SignIns, HandedOverSignInMustBeThePersonTheRecordNames) {
  const std::string id = complete("code-1");
  tables_.handed_over.with([&](auto& handed) { handed[id] = ExternalIdentity{"someone-else", std::nullopt, std::nullopt}; });
  EXPECT_EQ(refusal(finish_login(context_, id)), login_message::kNotHandedOver);
  EXPECT_TRUE(current().accounts.empty());
  tables_.handed_over.with([&](auto& handed) { handed[id] = ExternalIdentity{kPersonA, std::nullopt, std::nullopt}; });
  EXPECT_TRUE(finish_login(context_, id).ok());
}

TEST_F(SignIns, HandedOverExpectationOutlivesARestartOfTheService) {
  const std::string id = complete("code-1");
  ASSERT_TRUE(remember_handover_expectation(context_, id, ExternalIdentity{"someone-else", std::nullopt, std::nullopt}));
  // A new service: empty tables, the folder taken back from the disk.
  SignInTables restarted;
  SignInContext after = context_;
  after.tables = &restarted;
  adopt_sign_ins(after);
  ASSERT_EQ(pending_logins(after).size(), 1u);
  EXPECT_EQ(refusal(finish_login(after, id)), login_message::kNotHandedOver);
  EXPECT_TRUE(current().accounts.empty());
  EXPECT_EQ(read_login_record(folder_of(id))->expected,
            (ExternalIdentity{"someone-else", std::nullopt, std::nullopt}));
}

TEST(IdentityDiffers, OnlyWhatBothCarryIsCompared) {
  using I = ExternalIdentity;
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    I captured;
    I expected;
    bool differs;
  };
  const Case cases[] = {
      {"same account", {"a1", none, none}, {"a1", none, none}, false},
      {"another account", {"a1", none, none}, {"a2", none, none}, true},
      {"same account, another organization", {"a1", "o1", none}, {"a1", "o2", none}, true},
      {"same account, one organization", {"a1", "o1", none}, {"a1", none, none}, false},
      {"same email in another case", {none, none, " A@Example.com"}, {none, none, "a@example.COM"}, false},
      {"another email", {none, none, "a@example.com"}, {none, none, "b@example.com"}, true},
      {"nothing captured", {none, none, none}, {"a1", none, "a@example.com"}, false},
      {"account on one side only, no email", {"a1", none, none}, {none, none, "a@example.com"}, false},
      {"a record without an identity", {"a1", "o1", "a@example.com"}, {none, none, none}, false},
      {"account on one side only, another email", {"a1", none, "a@example.com"}, {none, none, "b@example.com"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_differs(c.captured, c.expected), c.differs) << c.name;
}

}  // namespace
}  // namespace lanternwick
