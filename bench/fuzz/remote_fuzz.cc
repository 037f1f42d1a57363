// libFuzzer target: what another machine's tool answers. The first byte picks the answer: the
// reply line of a refused command, the answer of "remote-status", of "accounts list", of
// "sessions --rows" (beside an empty account list), or the remote usage file those readings are
// kept in. A reading is kept the way the refresh keeps it; the file it is written to reads back
// to the same machines and writes again to the same text.
// The exchanges that ask the other machine several things in turn take the rest as its answers,
// one after the other, split at each zero byte (an answer that begins with "!" is a failed run,
// its message the rest): the session rows of the machines view, the removal of a called-back
// account and the list that proves it, the check of a machine (accounts, groups, organizations),
// the hand-over of a board run and the later read of its state, the placement of a moved account
// in the organizations there, the usage refresh, the carrying of the Claude model, and a Kimi Code
// account's move there (the listing, the receive, and after a lost answer the listing again and the
// removal of a half-finished receive) and its call back (the giving back, or the listing of a move
// never finished, and the removal there).
// Checks: each answers in its own words whatever came back; a removal is proved only once it
// answered done; a check's counts add up to its findings; a hand-over that went through says
// where it started, and a run's read names a refusal only for a run that ended with one; a
// placement is carried only when every command answered; the refresh keeps a usage file that
// reads back, with the machine tried at that time; the model is carried only on an answer. A Kimi
// Code sign-in never goes into a command line; a send that went through marks the account moved to
// the id there, and one that failed keeps its mark only when the answer was lost and keeps the
// sign-in here; a call back that failed keeps the mark and no sign-in, one that went through puts
// the sign-in in the home's credentials and clears the mark.
#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/kimi_accounts.h"
#include "core/agents/claude_model.h"
#include "core/credentials/credential_storage.h"
#include "core/kimi/kimi_transfer.h"
#include "core/log/event_log.h"
#include "core/programs/remote_command.h"
#include "core/remote/machine_sessions.h"
#include "core/remote/recalled_account.h"
#include "core/remote/remote_answers.h"
#include "core/remote/remote_check.h"
#include "core/remote/remote_dispatch.h"
#include "core/remote/remote_placement.h"
#include "core/remote/remote_usage.h"
#include "core/remote/remote_usage_refresh.h"
#include "core/store/account_store.h"

using namespace lanternwick;

namespace {

const std::vector<Account>& accounts() {
  static const std::vector<Account> all = [] {
    std::vector<Account> list;
    for (int n = 1; n <= 3; ++n) {
      Account a;
      a.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
      a.label = "Account " + std::to_string(n);
      a.provider = n == 3 ? Provider::codex : Provider::claude;
      a.kind = AccountKind::oauth;
      a.pool = n == 2 ? "team" : "default";
      a.enabled = true;
      a.created_at = 1'600'000'000 + n;
      list.push_back(std::move(a));
    }
    return list;
  }();
  return all;
}

void check_usage_file(const RemoteUsage& machines) {
  const std::string text = write_remote_usage(machines);
  auto back = parse_remote_usage(text);
  if (!back.ok()) fuzz::fail("the written remote usage does not read back", text);
  if (!(*back == machines)) fuzz::fail("the written remote usage reads back to other machines", text);
  if (write_remote_usage(*back) != text) fuzz::fail("writing the remote usage again gives another text", text);
}

void keep_reading(const MachineReading& reading) {
  MachineRead entry;
  entry.tried_at = 1'767'000'000;
  entry.as_of = entry.tried_at;
  entry.accounts = reading.accounts;
  entry.sessions = reading.sessions;
  entry.short_groups = reading.short_groups;
  entry.at_risk_groups = reading.at_risk_groups;
  entry.health = reading.health;
  entry.pool = reading.pool;
  entry.call = "status";
  (void)has_health_problem(entry);
  (void)needs_you_rows(entry);
  check_usage_file({{"build-box", entry}});
}

void check_answer(size_t which, std::string_view input) {
  auto answer = json::read_strict(input);
  if (!answer.ok()) return;
  for (const std::optional<std::string>& pool : {std::optional<std::string>("default"), std::optional<std::string>()}) {
    Result<MachineReading> reading = Error{""};
    if (which == 0) {
      reading = reading_from_status(*answer, accounts(), pool);
    } else if (which == 1) {
      reading = reading_from_account_list(*answer, nullptr, accounts(), pool);
    } else {
      static const json::Value empty_list = json::Value::array({});
      reading = reading_from_account_list(empty_list, &*answer, accounts(), pool);
      (void)summarize_session_rows(*answer);
      (void)read_sessions_answer(*answer);
      (void)read_session_rows(*answer, kRemoteRowLimit);
    }
    if (reading.ok()) keep_reading(*reading);
  }
}

// The other machine as a script of answers: each run takes the next one; past the last, ssh
// fails.
class Conversation {
 public:
  explicit Conversation(std::string_view input) {
    for (size_t start = 0;;) {
      const size_t zero = input.find('\0', start);
      answers_.emplace_back(input.substr(start, zero == std::string_view::npos ? std::string_view::npos : zero - start));
      if (zero == std::string_view::npos) break;
      start = zero + 1;
    }
  }
  SshRunner runner() {
    return [this](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
      if (next_ == answers_.size()) {
        all_json_ = false;
        return Error{"ssh gave no answer.", "ssh_failed"};
      }
      const std::string& answer = answers_[next_++];
      all_json_ = all_json_ && json::read_strict(answer).ok();
      if (answer.starts_with("!")) return Error{answer.substr(1), "ssh_failed"};
      return answer;
    };
  }
  ToolRunner tool_runner() {
    return [run = runner()](const std::vector<std::string>& args) { return run(args, std::nullopt); };
  }
  // Whether every run so far had an answer, and one that reads as JSON.
  bool all_json() const { return all_json_; }

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
  bool all_json_ = true;
};

const RemoteTool kTool{"/opt/lanternwick/bin/lanternwick", std::nullopt};
const ManualClock& clock_at_now() {
  static const ManualClock clock(1'767'000'000);
  return clock;
}

std::string text_at(const json::Value& value, std::string_view key) {
  const json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

bool true_at(const json::Value& value, std::string_view key) {
  const json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

void check_machine_sessions(std::string_view input) {
  Conversation there(input);
  const MachineTarget target{MachineSighting{"build-box", 0, {"moves"}, std::nullopt, std::nullopt}, {}};
  const json::Value answer = query_machine_sessions(target, there.runner(), clock_at_now());
  static const std::set<std::string> kWords = {"read", "bad_answer", "too_old", "no_lanternwick", "unreachable"};
  const std::string status = text_at(answer, "status");
  if (!kWords.contains(status)) fuzz::fail("a machine's session rows read with another status", status);
  const json::Value* rows = answer.find("rows");
  if ((status == "read") != (rows != nullptr && rows->is_array())) fuzz::fail("session rows read without rows");
}

void check_recall(std::string_view input) {
  Conversation there(input);
  const json::Value answer =
      remove_recalled_account("build-box", "00000000-0000-4000-8000-000000000001", "sender", kTool, there.runner());
  const bool removed = true_at(answer, "removed_there");
  if (removed == (answer.find("remove_error") != nullptr)) fuzz::fail("a removal both done and refused");
  if (true_at(answer, "proved") && !removed) fuzz::fail("a removal proved that did not answer done");
}

void check_machine_check(std::string_view input) {
  {
    Conversation there(input);
    auto checked = remote_check_command("build-box", kTool, there.runner());
    if (checked.ok() && text_at(*checked, "target") != "build-box") fuzz::fail("a check of another machine");
  }
  Snapshot snapshot;
  snapshot.accounts = accounts();
  snapshot.accounts[0].external_identity = ExternalIdentity{};
  snapshot.accounts[0].external_identity->account_id = "acct-1";
  snapshot.elsewhere[accounts()[1].id] = 1'766'000'000;
  Seat grant;
  grant.at = 1'766'000'000;
  grant.event = "granted";
  grant.account = accounts()[2].id;
  grant.machine = "build-box";
  grant.remote_account = "r-1";
  Conversation there(input);
  auto findings = remote_check_findings(snapshot, {grant}, "build-box", kTool, there.runner());
  if (!findings.ok()) return;
  uint64_t counted = 0;
  for (const json::Member& kind : findings->find("counts")->members()) {
    uint64_t n = 0;
    if (kind.value.get_u64(n)) counted += n;
  }
  if (counted != findings->find("findings")->items().size()) fuzz::fail("a check's counts differ from its findings");
}

// The first byte says whether the run may queue and whether it needs the IP gate; the rest is
// the conversation.
void check_dispatch(std::string_view input) {
  if (input.empty()) return;
  const char flags = input[0];
  input.remove_prefix(1);
  RemoteDispatchRequest request;
  request.launch_id = "l-0123456789ab";
  request.remote = "git@example.com:team/app.git";
  request.workflow_id = "wf_0123456789abcdef";
  request.handoff_id = "handoff:0123456789abcdef";
  request.request_id = "req-1";
  request.timeout_seconds = 3600;
  request.request = json::Value::object({{"goal", json::Value::string("fuzz")}});
  request.queue_on_busy = (flags & 1) != 0;
  request.ip_gate = (flags & 2) != 0;
  {
    Conversation there(input);
    auto sent = dispatch_to_machine("build-box", kTool, request, there.runner());
    const std::string state = sent.ok() ? text_at(*sent, "state") : "refused";
    if (state != "started" && state != "queued" && state != "refused") fuzz::fail("a hand-over in another state", state);
    if (state != "refused" && text_at(*sent, "repository").empty()) fuzz::fail("a hand-over that went through names no folder");
    if (state == "queued" && !request.queue_on_busy) fuzz::fail("a run queued that may not queue");
  }
  Conversation there(input);
  const json::Value status = remote_dispatch_result("build-box", request.launch_id, there.runner());
  static const std::set<std::string> kStates = {"running", "stopped", "queued", "exited", "timed_out",
                                                "lost",    "none",    "unknown"};
  const std::string state = text_at(status, "state");
  if (!kStates.contains(state)) fuzz::fail("a run read in another state", state);
  const json::Value* refused = status.find("refused");
  if (refused != nullptr && state != "exited") fuzz::fail("a refusal read for a run that did not end", state);
}

void check_placement(std::string_view input) {
  Snapshot snapshot;
  snapshot.accounts = accounts();
  snapshot.organizations.push_back(Organization{"o1", "Acme", {"acme.io"}, {}, 1, std::nullopt});
  snapshot.organizations.push_back(Organization{"o2", "Beta", {"beta.io"}, {}, 1, std::nullopt});
  snapshot.memberships[accounts()[0].id] = "o1";
  snapshot.also_organizations[accounts()[0].id] = {"o2"};
  Conversation there(input);
  const json::Value placed = place_in_remote_organizations(snapshot, snapshot.accounts[0], "r-1", there.tool_runner());
  if (true_at(placed, "carried") && !there.all_json()) fuzz::fail("a placement carried past a command that did not answer");
}

void check_refresh(std::string_view input) {
  const std::filesystem::path folder = fuzz::fresh_folder("remote-data");
  Snapshot snapshot;
  snapshot.accounts = accounts();
  snapshot.machines = {Machine{.pool = "machine_build", .name = "build-box"}};
  Conversation there(input);
  EventLog log(clock_at_now());
  const int64_t now = clock_at_now().unix_now_secs();
  const RefreshCounts counts = read_remote_tool_state(folder, snapshot, now, there.runner(), log);
  if (counts.read != 1) fuzz::fail("the refresh did not try the one machine");
  const RemoteUsage kept = read_remote_usage(folder);
  auto entry = kept.find("build-box");
  if (entry == kept.end() || entry->second.tried_at != now) fuzz::fail("the refresh kept no try of the machine");
  check_usage_file(kept);
}

void check_model_carried(std::string_view input) {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path made = fuzz::fresh_folder("model-data");
    if (!set_claude_model(made.string(), "claude-opus-4", false).ok()) fuzz::fail("no model to carry");
    return made;
  }();
  Conversation there(input);
  const json::Value carried = carry_claude_model(folder.string(), std::nullopt, "build-box", kTool, there.runner());
  if (true_at(carried, "carried") != json::read_strict(input.substr(0, input.find('\0'))).ok()) {
    fuzz::fail("the model carried otherwise than the answer reads");
  }
}

// ---- A Kimi Code account moved to the other machine and called back ----

constexpr char kKimiId[] = "00000000-0000-4000-8000-0000000000dd";
constexpr char kKimiSecret[] = "kimi-at-0123456789";

// A Kimi Code account in a store of its own, its home signed in unless it was moved with the
// other machine's id (its sign-in is there then).
struct KimiHere {
  std::filesystem::path data;
  std::shared_ptr<AccountStore> store;
  std::filesystem::path home;
  std::filesystem::path credentials() const { return home / "credentials" / "kimi-code-env-1.json"; }
};

KimiHere kimi_here(const std::optional<KimiMoved>& moved) {
  static ManualClock clock(1'767'000'000);
  KimiHere here;
  here.data = fuzz::fresh_folder("kimi-data");
  auto store = open_account_store(here.data, std::make_shared<MemoryCredentialStorage>(), clock);
  if (!store.ok()) fuzz::fail("no account store", store.message());
  here.store = *store;
  if (!add_kimi_account(*here.store, kKimiId, "work", "global", std::string("neo"), std::nullopt).ok()) {
    fuzz::fail("no Kimi Code account");
  }
  auto home = kimi_home_path(here.data, kKimiId);
  if (!home.ok()) fuzz::fail("no Kimi Code home", home.message());
  here.home = *home;
  if (!moved || !moved->remote_id) {
    fuzz::put_file(here.credentials(),
                   std::string(R"({"access_token":")") + kKimiSecret + R"(","expires_at":4102444800})");
  }
  if (moved && !update_kimi_account(*here.store, kKimiId, *moved).ok()) fuzz::fail("the move cannot be marked");
  return here;
}

std::optional<KimiMoved> kimi_mark(const KimiHere& here) {
  auto account = find_kimi_account(*here.store, kKimiId);
  if (!account.ok()) fuzz::fail("the Kimi Code account is gone", account.message());
  return account->moved;
}

// The runner of the move's commands through the conversation; the sign-in never goes into one.
MoveRunner move_runner(Conversation& there) {
  return [&there](const std::string&, const RemoteTool&) -> SshRunner {
    return [run = there.runner()](const std::vector<std::string>& args, const std::optional<std::string>& input) {
      for (const std::string& arg : args) {
        if (arg.find(kKimiSecret) != std::string::npos) fuzz::fail("the sign-in went into a command line", arg);
      }
      return run(args, input);
    };
  };
}

// True when a regular file lies anywhere under `folder`.
bool holds_a_file(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// The listing before the send, the receive's answer and, after a lost one, the listing again and
// the removal of the half-finished receive there.
void check_kimi_send(std::string_view input) {
  KimiHere here = kimi_here(std::nullopt);
  Conversation there(input);
  KimiSend send;
  send.data_folder = here.data;
  send.store = here.store.get();
  send.id = kKimiId;
  send.machine = "build-box";
  auto sent = send_kimi_account(send, move_runner(there));
  const std::optional<KimiMoved> mark = kimi_mark(here);
  if (sent.ok()) {
    if (!mark || mark->to != "build-box" || !mark->remote_id || *mark->remote_id != text_at(*sent, "remote_id")) {
      fuzz::fail("a sent account not marked as moved to the machine that took it");
    }
    return;
  }
  if (mark.has_value() != (sent.code() == "lost")) fuzz::fail("a failed send keeps its mark otherwise than it says", sent.message());
  if (!std::filesystem::is_regular_file(here.credentials())) fuzz::fail("a failed send lost the sign-in here");
}

// The other machine's giving back (the surrender's answer, or its listing for a move it may never
// have finished) and the removal there; the first byte says whether the move recorded its id.
void check_kimi_recall(std::string_view input) {
  if (input.empty()) return;
  const bool named = (static_cast<unsigned char>(input[0]) & 1) != 0;
  input.remove_prefix(1);
  const int64_t now = clock_at_now().unix_now_secs();
  KimiHere here = kimi_here(KimiMoved{"build-box", named ? std::optional<std::string>("r-1") : std::nullopt,
                                      std::nullopt, std::nullopt, now - 3600});
  Conversation there(input);
  KimiRecall recall;
  recall.data_folder = here.data;
  recall.store = here.store.get();
  recall.id = kKimiId;
  auto begun = begin_kimi_recall(recall, move_runner(there));
  if (!begun.ok()) {
    if (!kimi_mark(here)) fuzz::fail("a call back that failed cleared the mark", begun.message());
    // A package the unpack cannot write keeps what it wrote before the failing file, and the
    // credentials file is the only one written before "region" (whose path nothing here can
    // block); a sign-in Kimi refused is deleted again.
    if (named && holds_a_file(here.home / "credentials")) fuzz::fail("a refused sign-in was kept here");
    return;
  }
  if (!begun->settled) {
    const std::filesystem::path inside = begun->credentials.lexically_relative(here.home);
    if (!std::filesystem::is_regular_file(begun->credentials) || inside.empty() || *inside.begin() != "credentials") {
      fuzz::fail("a returned sign-in put outside the home's credentials", begun->credentials.string());
    }
  }
  auto finished = finish_kimi_recall(*here.store, *begun, Result<bool>(true));
  if (!finished.ok()) fuzz::fail("a call back given back could not finish", finished.message());
  if (kimi_mark(here)) fuzz::fail("a finished call back kept the mark");
  if (!begun->settled && true_at(*finished, "removed_there") == (finished->find("remove_error") != nullptr)) {
    fuzz::fail("a removal there both done and refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 14);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0:
      (void)parse_remote_reply_line(picked->input);
      (void)read_remote_answer(picked->input);
      break;
    case 1: check_answer(0, picked->input); break;
    case 2: check_answer(1, picked->input); break;
    case 3: check_answer(2, picked->input); break;
    case 4: {
      auto machines = parse_remote_usage(picked->input);
      if (machines.ok()) check_usage_file(*machines);
      break;
    }
    case 5: check_machine_sessions(picked->input); break;
    case 6: check_recall(picked->input); break;
    case 7: check_machine_check(picked->input); break;
    case 8: check_dispatch(picked->input); break;
    case 9: check_placement(picked->input); break;
    case 10: check_refresh(picked->input); break;
    case 11: check_model_carried(picked->input); break;
    case 12: check_kimi_send(picked->input); break;
    default: check_kimi_recall(picked->input); break;
  }
  return 0;
}
