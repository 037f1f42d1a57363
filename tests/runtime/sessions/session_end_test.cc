// Whether a session may be ended: real launch records, status files and a running stand-in
// agent (a copy of a compiled program named "claude").
#include "runtime/sessions/session_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_host_channel.h"
#include "runtime/sessions/launch_registration.h"
#include "runtime/sessions/protected_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace session_end_message;
using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
constexpr char kSession[] = "0b5e-session";

class SessionEndCheck : public ::testing::Test {
 protected:
  SessionEndCheck() {
    data_ = dir_ / "data";
    folder_ = dir_ / "project";
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(data_ / "homes" / "acct1" / "sessions");
    registry_ = (dir_ / "no-registry" / "registry.json").string();
  }

  void record(const std::map<std::string, std::string>& extra = {}) {
    json::Value value = json::Value::object({{"launch_id", json::Value::string("L1")},
                                             {"provider_session_id", json::Value::string(kSession)},
                                             {"working_directory", json::Value::string(folder_.string())}});
    for (const auto& [key, text] : extra) json::put_member(value, key, json::Value::string(text));
    ASSERT_TRUE(write_launch_record(data_, "L1", value).ok());
  }

  // Starts the stand-in agent with `env` and writes its status file.
  void agent(const std::string& status, const std::map<std::string, std::string>& env = {},
             const std::string& session = kSession) {
    const std::filesystem::path claude = dir_ / "bin" / "claude";
    std::filesystem::create_directories(claude.parent_path());
    if (!std::filesystem::exists(claude)) std::filesystem::copy_file("/bin/sleep", claude);
    agent_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{claude.string(), "300"}, env);
    ASSERT_TRUE(testing::wait_until_running(agent_->pid(), "claude"));
    const std::string text = R"({"pid":)" + std::to_string(agent_->pid()) + R"(,"sessionId":")" + session +
                             R"(","cwd":")" + folder_.string() + R"(","kind":"interactive","status":")" + status +
                             R"("})";
    dir_.write("data/homes/acct1/sessions/" + std::to_string(agent_->pid()) + ".json", text);
  }

  std::string transcript_with_person_at(int64_t at, const std::string& after = "") {
    const std::string line = R"({"type":"user","message":{"content":"please stop"},"timestamp":")" +
                             *format_unix_time(at) + R"("})";
    return dir_.write("transcript.jsonl", line + "\n" + after).string();
  }

  std::string refusal() {
    Status checked = check_session_end(data_, "L1", kNow, ManualClock(kNow), registry_);
    return checked.ok() ? std::string() : checked.code();
  }

  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path folder_;
  std::string registry_;
  std::unique_ptr<testing::ChildProcess> agent_;
};

TEST_F(SessionEndCheck, NoRecordNoObjection) { EXPECT_EQ(refusal(), ""); }

TEST_F(SessionEndCheck, WaitingForThePerson) {
  record();
  agent("waiting");
  EXPECT_EQ(refusal(), "asks_person");
  EXPECT_EQ(check_session_end(data_, "L1", kNow, ManualClock(kNow), registry_).message(), kAsksPerson);
  // The same status file without a running "claude" behind it counts for nothing.
  agent_.reset();
  EXPECT_EQ(refusal(), "");
  // An empty session id is still one the agent's status file may give.
  record({{"provider_session_id", ""}});
  agent("waiting", {}, "");
  EXPECT_EQ(refusal(), "asks_person");
}

TEST_F(SessionEndCheck, ProtectedBeatsEveryOtherReason) {
  record({{"transcript", transcript_with_person_at(kNow - 60)}});
  agent("waiting", {{"ORVANE_SESSION_PROTECTED", "1"}});
  EXPECT_EQ(refusal(), "protected");

  // A registry folder without its registry protects every session.
  agent("idle");
  std::filesystem::create_directories(dir_ / "registry");
  registry_ = (dir_ / "registry" / "registry.json").string();
  EXPECT_EQ(refusal(), "protected");
}

TEST_F(SessionEndCheck, PersonWroteRecently) {
  struct Case {
    int64_t age;
    std::string after;
    const char* refusal;
  };
  const std::string tool_result =
      R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"tool_result"}]}})";
  const std::vector<Case> cases = {
      {60, "", "person_recent"},
      {899, "", "person_recent"},
      {900, "", ""},
      {-30, "", "person_recent"},  // a time ahead of now counts as recent
      // A newer tool result is not the person's; the walk goes on to the older message.
      {60, tool_result + "\n", "person_recent"},
      // A newer message of the person's without a time ends the walk.
      {60, R"({"type":"user","message":{"content":"again"}})" "\n", ""},
  };
  for (const Case& c : cases) {
    record({{"transcript", transcript_with_person_at(kNow - c.age, c.after)}});
    EXPECT_EQ(refusal(), c.refusal) << c.age << " " << c.after;
  }
}

// Claude Code writes lines of tens of KB after every prompt, so the person's line lies far from
// the end; one not found within the read-back cap blocks nothing.
TEST_F(SessionEndCheck, PersonsLineFarBehindTheAgentsLines) {
  const std::string agent_line = R"({"type":"attachment","attachment":")" + std::string(45'000, 'a') + "\"}\n";
  const auto agent_lines = [&](size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += agent_line;
    return lines;
  };
  struct Case {
    std::optional<int64_t> person_age;  // none: no line of the person's
    size_t after;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {90, 40'000, "person_recent"},
      {90, 4'000'000, "person_recent"},
      {16 * 60, 4'000'000, ""},
      {std::nullopt, 9u << 20, ""},  // none within the last 8 MiB
      {90, 9u << 20, ""},            // the person's line lies beyond the cap
      {std::nullopt, 4'000'000, ""},              // the whole file read, and none in it
  };
  for (const Case& c : cases) {
    const std::string after = agent_lines(c.after);
    if (c.person_age) {
      record({{"transcript", transcript_with_person_at(kNow - *c.person_age, after)}});
    } else {
      record({{"transcript", dir_.write("transcript.jsonl", after).string()}});
    }
    EXPECT_EQ(refusal(), c.refusal) << (c.person_age ? *c.person_age : -1) << " " << c.after;
  }
}

TEST_F(SessionEndCheck, TranscriptFoundFromTheAgentsHome) {
  record();
  agent("idle");
  std::string project = folder_.string();
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  std::filesystem::create_directories(data_ / "homes" / "acct1" / "projects" / project);
  const std::string line = R"({"type":"user","message":{"content":"hi"},"timestamp":")" +
                           *format_unix_time(kNow - 10) + R"("})";
  dir_.write("data/homes/acct1/projects/" + project + "/" + kSession + ".jsonl", line + "\n");
  EXPECT_EQ(refusal(), "person_recent");
  // A transcript the launch was told, even an empty one, is the one read: nothing to read there.
  record({{"transcript", ""}});
  EXPECT_EQ(refusal(), "");
}

TEST_F(SessionEndCheck, GitWriting) {
  record();
  std::filesystem::create_directories(folder_ / ".git");
  EXPECT_EQ(refusal(), "");
  dir_.write("project/.git/index.lock", "");
  EXPECT_EQ(refusal(), "git_writing");

  // A worktree's ".git" file names its git folder, relative to the working folder.
  std::filesystem::remove_all(folder_ / ".git");
  std::filesystem::create_directories(dir_ / "worktree-git");
  dir_.write("project/.git", "gitdir: ../worktree-git\n");
  EXPECT_EQ(refusal(), "");
  dir_.write("worktree-git/index.lock", "");
  EXPECT_EQ(refusal(), "git_writing");
  // A ".git" file that is not UTF-8 names no git folder, even one that exists under that name.
  std::filesystem::create_directories(dir_ / "worktree-\xff");
  dir_.write("worktree-\xff/index.lock", "");
  dir_.write("project/.git", "gitdir: ../worktree-\xff\n");
  EXPECT_EQ(refusal(), "");
}

// An id that names no socket is no session open here, here or there, and nothing is asked.
TEST(SessionEnd, RefusesBadIds) {
  TempDir dir;
  const ManualClock clock(kNow);
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("L_1"), std::string("L.1")}) {
    EXPECT_EQ(end_hosted_session(dir.path(), id, std::nullopt, clock).message(), host_channel_message::kNoSession)
        << id;
    EXPECT_EQ(end_hosted_session(dir.path(), id, std::string("box"), clock).message(),
              host_channel_message::kNoSession)
        << id;
  }
}

// A launch whose script never ran: no host, no process, its home's reservation run out. Each case
// has a data folder of its own: the session list is kept a few seconds per data folder.
class NeverStartedLaunch : public ::testing::Test {
 protected:

  // The launch record, launched `age` seconds before now with the members `told`, and its home
  // with its ".session.json" and, unless `marker` is empty, its reservation written `marker_age`
  // seconds before now.
  std::filesystem::path launch(int64_t age, const std::string& marker = "", int64_t marker_age = 0,
                               const json::Value::Members& told = {}) {
    const std::filesystem::path data = dir_ / ("data" + std::to_string(++folders_));
    const std::filesystem::path home = data / "homes" / "acct1";
    std::filesystem::create_directories(home);
    json::Value record = json::Value::object({{"launch_id", json::Value::string(launch_id_)},
                                              {"launched_at", json::Value::signed_integer(kNow - age)},
                                              {"home_path", json::Value::string("homes/acct1")},
                                              {"working_directory", json::Value::string(dir_.path().string())}});
    for (const json::Member& member : told) json::put_member(record, member.key, member.value);
    EXPECT_TRUE(write_launch_record(data, launch_id_, record).ok());
    private_file(home / ".session.json", std::string(R"({"launch_id":")") + launch_id_ + R"("})", kNow - age);
    if (!marker.empty()) private_file(home / ".launch-pending", marker, kNow - marker_age);
    return data;
  }

  static void private_file(const std::filesystem::path& path, const std::string& text, int64_t written_at) {
    { std::ofstream(path) << text; }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                               std::chrono::system_clock::time_point(std::chrono::seconds(written_at))));
  }

  // The refusal's message, or the answer of an end.
  std::string end(const std::filesystem::path& data) {
    const Result<json::Value> ended = end_hosted_session(data, launch_id_, std::nullopt, clock_);
    return ended.ok() ? json::write_value(*ended) : ended.message();
  }

  std::string ended_kind(const std::filesystem::path& data) {
    const std::optional<json::Value> record = read_launch_record(data, launch_id_);
    const json::Value* ended = record ? record->find("ended") : nullptr;
    return ended == nullptr ? "open" : json::write_value(*ended);
  }

  std::string answer(const char* message, const char* reason) {
    return std::string(R"({"exit_code":null,"launch_id":")") + launch_id_ + R"(","message":")" + message +
           R"(","reason":")" + reason + R"("})";
  }

  // A pid no Linux process ever has (the kernel's pids stay below 2^22).
  static constexpr char kNoSuchPid[] = "4194399";

  TempDir dir_;
  // The launch's id is this test's own: a test run beside it that starts an agent carrying its
  // launch's id must not make this one's launch live.
  const std::string launch_id_ = "b6c1e0-" + dir_.path().filename().string().substr(sizeof("lanternwick-test-") - 1);
  int folders_ = 0;
  const ManualClock clock_{kNow};
};

TEST_F(NeverStartedLaunch, EndingItRecordsItsEnd) {
  const std::filesystem::path data = launch(700, R"({"by":"caller","pid":null})", 700);
  EXPECT_EQ(end(data), answer(kNeverStarted, "not_started"));
  EXPECT_EQ(ended_kind(data), R"("not_started")");
  // Ended once: asked again, there is nothing open.
  EXPECT_EQ(end(data), host_channel_message::kNoSession);
}

// A launch that ran and then died without an end (its host and agent killed) ends as a gone
// session does; one whose only traces are not its own still never started.
TEST_F(NeverStartedLaunch, OneThatRanEndsAsExited) {
  const std::string home = "homes/acct1/";
  const std::string hosted = std::string("sessions/") + launch_id_;
  const struct {
    const char* what;
    json::Value::Members told;
    const char* file;  // under the data folder, written `file_age` seconds before now
    int64_t file_age;
    bool ran;
  } cases[] = {
      {"its script wrote its pid in its home", {}, ".session-pid", 650, true},
      {"its hosted session left its output", {}, ".output", 650, true},
      {"its hosted session left its host's record", {}, ".json", 650, true},
      {"its agent told its session id", {{"provider_session_id", json::Value::string("9f1c-ran")}}, "", 0, true},
      {"its agent told its transcript", {{"transcript", json::Value::string("/nowhere/t.jsonl")}}, "", 0, true},
      {"its agent told a turn", {{"last_turn_at", json::Value::signed_integer(kNow - 650)}}, "", 0, true},
      {"a pid its home kept from an earlier launch", {}, ".session-pid", 800, false},
      {"a resume naming the session it was to continue",
       {{"mode", json::Value::string("resume")}, {"provider_session_id", json::Value::string("9f1c-resumed")}},
       "",
       0,
       false},
  };
  for (const auto& c : cases) {
    const std::filesystem::path data = launch(700, "", 0, c.told);
    const std::string file = c.file;
    if (file == ".session-pid") {
      private_file(data / (home + file), kNoSuchPid, kNow - c.file_age);
    } else if (!file.empty()) {
      std::filesystem::create_directories(data / "sessions");
      private_file(data / (hosted + file), file == ".json" ? R"({"pid":4194399,"viewers":0})" : "output",
                   kNow - c.file_age);
    }
    EXPECT_EQ(end(data), c.ran ? answer(kGoneRecorded, "exited") : answer(kNeverStarted, "not_started")) << c.what;
    EXPECT_EQ(ended_kind(data), c.ran ? R"({"at":1800000000,"kind":"exited"})" : R"("not_started")") << c.what;
  }
}

// A continued launch that never started hands its workflow back: the launch it continued is open
// again, and the workflow's next launch continues that one.
TEST_F(NeverStartedLaunch, AContinuedOneHandsItsWorkflowBack) {
  const std::filesystem::path data = dir_ / "chain";
  const auto register_launch = [&](const std::string& id, int64_t at) {
    const std::filesystem::path home = data / "runtimes" / id;
    std::filesystem::create_directories(home);
    const json::Value session = json::Value::object(
        {{"continues", json::Value::string("flow")}, {"launched_at", json::Value::signed_integer(at)}});
    ASSERT_TRUE(write_launch_session_record(data, home, session, id, std::nullopt, nullptr, clock_).ok());
  };
  const auto member = [&](const std::string& id, std::string_view key) {
    const std::optional<json::Value> record = read_launch_record(data, id);
    const json::Value* value = record ? record->find(key) : nullptr;
    return value == nullptr ? std::string("absent") : json::write_value(*value);
  };
  register_launch("a1-first", kNow - 900);
  register_launch(launch_id_, kNow - 700);
  ASSERT_EQ(member("a1-first", "continued_as"), std::string(R"({"id":")") + launch_id_ + R"(","kind":"launch"})");

  EXPECT_EQ(end(data), answer(kNeverStarted, "not_started"));
  EXPECT_EQ(member(launch_id_, "ended"), R"("not_started")");
  EXPECT_EQ(member("a1-first", "continued_as"), "null");
  register_launch("c3-next", kNow);
  EXPECT_EQ(member("c3-next", "continued_from"), R"(["a1-first"])");
}

// A launch still within its start allowance, still reserved, or carried by a running agent is
// never closed.
TEST_F(NeverStartedLaunch, OneThatMayStillStartOrRunsIsKept) {
  const std::string caller = R"({"by":"caller","pid":null})";
  const struct {
    const char* what;
    int64_t age;
    std::string marker;
    int64_t marker_age;
  } cases[] = {
      {"launched a moment ago", 5, caller, 5},
      {"its script's reservation run out, but younger than the allowance", 400, caller, 400},
      {"its home still reserved", 700, R"({"by":"terminal","pid":null})", 100},
  };
  for (const auto& c : cases) {
    const std::filesystem::path data = launch(c.age, c.marker, c.marker_age);
    EXPECT_EQ(end(data), host_channel_message::kNoSession) << c.what;
    EXPECT_EQ(ended_kind(data), "open") << c.what;
  }

  // An agent that the launch's marker names runs: a live session of it.
  const std::filesystem::path data = launch(700);
  const std::filesystem::path claude = dir_ / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  std::filesystem::copy_file("/bin/sleep", claude);
  testing::ChildProcess agent({claude.string(), "300"}, {{"LANTERNWICK_LAUNCH_ID", launch_id_}});
  ASSERT_TRUE(testing::wait_until_running(agent.pid(), "claude"));
  private_file(data / "homes" / "acct1" / ".session-pid", std::to_string(agent.pid()), kNow);
  EXPECT_FALSE(close_absent_launch(data, launch_id_, clock_));
  EXPECT_EQ(ended_kind(data), "open");
}

// What the other machine's tool answers becomes the end's answer or its refusal; an answer that is
// no JSON becomes the sentence that nothing answered, and ssh's own failure stays ssh's sentence.
TEST(SessionEnd, AnEndThereTakesTheOtherMachinesAnswer) {
  const RemoteTool tool{"/opt/lw", std::string("/d")};
  const std::string silent = std::string("error: ") + kNoAnswerThere;
  const struct {
    Result<std::string> out;
    const char* answer;
  } cases[] = {
      {std::string(R"({"exit_code":0,"launch_id":"L1","reason":"ended"})" "\n"),
       R"({"exit_code":0,"launch_id":"L1","reason":"ended"})"},
      {Error{R"({"ok":false,"error":"That session is one it keeps."})", std::string(kSshRefused)},
       "error: That session is one it keeps."},
      {std::string(R"({"ok":false,"error":"Refused there."})"), "error: Refused there."},
      {std::string("Welcome!\n"), silent.c_str()},
      {std::string("Ending L1...\n{\"ok\":true,\"data\":{\"launch_id\":\"L1\"}}\n"), R"({"launch_id":"L1"})"},
      {std::string("{\"launch_id\":\"L1\"}\nDone.\n"), silent.c_str()},
      {Error{"ssh timed out.", std::string(kSshTimedOut)}, "error: ssh timed out."},
      {Error{"ssh failed.", std::string(kSshFailed)}, "error: ssh failed."},
      {Error{"That machine answered with another key.", "proof"}, "error: That machine answered with another key."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    const SshRunner runner = [&](const std::vector<std::string>& args, const std::optional<std::string>&) {
      sent = args;
      return c.out;
    };
    const Result<json::Value> got = end_session_there("L1", "box", tool, runner);
    EXPECT_EQ(got.ok() ? json::write_value(*got) : "error: " + got.message(), c.answer);
    EXPECT_EQ(sent,
              (std::vector<std::string>{"box", "--", "'/opt/lw' '--data-dir' '/d' '--json' 'sessions' 'end' 'L1'"}));
  }
  bool ran = false;
  const SshRunner counted = [&](const std::vector<std::string>&,
                                const std::optional<std::string>&) -> Result<std::string> {
    ran = true;
    return std::string("{}");
  };
  EXPECT_EQ(end_session_there("L1", "-oProxyCommand=x", tool, counted).message(),
            "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.");
  EXPECT_FALSE(end_session_there("L1", "box", RemoteTool{"/opt/l'w", std::nullopt}, counted).ok());
  EXPECT_FALSE(ran);
}

TEST(ProtectedRegistry, LoadsAndMatches) {
  TempDir dir;
  const std::string path = (dir / "registry.json").string();
  EXPECT_EQ(load_protected_registry((dir / "absent" / "registry.json").string(), ManualClock(kNow)).state,
            ProtectedRegistry::State::absent);
  EXPECT_EQ(load_protected_registry(path, ManualClock(kNow)).state, ProtectedRegistry::State::unmeasured);

  auto registry_with = [&](const std::string& members) {
    dir.write("registry.json", R"({"schema":"protected-registry/1","members":[)" + members + "]}");
    return load_protected_registry(path, ManualClock(kNow));
  };
  for (const std::string& bad : {std::string(R"({"id":"a","role":"Agent","match":{}})"),
                                 std::string(R"({"id":"a","role":"agent","match":null})"),
                                 std::string(R"({"id":"a","role":"agent","match":{"folders":["rel"]}})"),
                                 std::string(R"({"id":"a","role":"agent","match":{"pids":[1]}})"),
                                 std::string(R"({"id":"  ","role":"agent","match":{}})"),
                                 // Unicode white space is blank too: no-break and ideographic spaces.
                                 std::string("{\"id\":\"\xc2\xa0\xe3\x80\x80\",\"role\":\"agent\",\"match\":{}}"),
                                 std::string("{\"id\":\"a\",\"role\":\"agent\",\"match\":{\"sessionIds\":[\"\xe2\x80\xa8\"]}}")}) {
    EXPECT_EQ(registry_with(bad).state, ProtectedRegistry::State::unmeasured) << bad;
  }
  const ProtectedRegistry registry = registry_with(
      R"({"id":"old","role":"agent","match":{"folders":["/w"]},"expiresAt":"2027-01-15T08:00:00Z"},)"
      R"({"id":"app","role":"agent","match":{"folders":["/work/app/"],"sessionIds":["s1"],"pids":[4242]}})");
  ASSERT_EQ(registry.state, ProtectedRegistry::State::members);
  EXPECT_EQ(match_protected_registry(registry, "/work/app/src"), "protected app");
  EXPECT_EQ(match_protected_registry(registry, "/work/application"), std::nullopt);
  EXPECT_EQ(match_protected_registry(registry, "/w"), std::nullopt);  // expired
  EXPECT_EQ(match_protected_registry(registry, "/x", "s1"), "protected app");
  EXPECT_EQ(match_protected_registry(registry, "/x", std::nullopt, 4242u), "protected app");
  EXPECT_EQ(match_protected_registry(ProtectedRegistry{ProtectedRegistry::State::unmeasured, {}}, "/x"),
            "registry-unmeasured");
}

// The hook gives every loaded member's session ids and the lane size: 2, plus 1 for each privileged
// member holding a session id ("lifetime" "always_on", or no lifetime and a privileged role).
TEST(ProtectedRegistry, TheHookAnswersTheSessionIdsAndTheProtectedLaneSize) {
  TempDir dir;
  testing::ScopedEnv registry_path{"LANTERNWICK_PROTECTED_REGISTRY", (dir / "registry.json").string()};
  EXPECT_FALSE(protected_sessions_hook().has_value());  // no registry
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> ids;
    uint32_t slots;
  };
  auto member = [](const std::string& id, const std::string& extra, const std::string& ids) {
    return R"({"id":")" + id + R"(","role":)" + extra + R"(,"match":{"sessionIds":[)" + ids + "]}}";
  };
  const Case cases[] = {
      {"always on with two ids", member("a", R"("agent","lifetime":"always_on")", R"("s1","s2")"), {"s1", "s2"}, 3},
      {"ceo for a session", member("a", R"("ceo","lifetime":"session")", R"("s1")"), {"s1"}, 2},
      {"ceo without a lifetime", member("a", R"("ceo")", R"("s1")"), {"s1"}, 3},
      {"lead", member("a", R"("lead")", R"("s1")"), {"s1"}, 2},
      {"privileged without ids", member("a", R"("pm")", "") + "," + member("b", R"("agent")", R"("s2")"), {"s2"}, 2},
      {"no ids at all", member("a", R"("agent")", "") + "," + member("b", R"("support")", ""), {}, 2},
      {"expired", member("a", R"("agent","lifetime":"always_on","expiresAt":"2020-01-01T00:00:00Z")", R"("s1")") + "," +
                      member("b", R"("healer")", R"("s2")"), {"s2"}, 3},
  };
  for (const Case& c : cases) {
    dir.write("registry.json", R"({"schema":"protected-registry/1","members":[)" + c.members + "]}");
    const std::optional<ProtectedSessions> answer = protected_sessions_hook();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->session_ids, c.ids) << c.name;
    EXPECT_EQ(answer->slots, c.slots) << c.name;
  }
}

}  // namespace
}  // namespace lanternwick
