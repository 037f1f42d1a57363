// libFuzzer target: what another of the person's computers hands this one. The first byte picks
// the reader: the account hand-over file with its signature, a waiting hand-over offer's record,
// the settings bundle with its signature, the sender proof of the restricted ssh entry, the
// nonce file that proof checks against, or the entry's command line ("ssh-serve"); what the other
// machine's tool answers a settings push, the commands of an account's send (the answers one
// after another, split at the byte 0x1E, each that begins with "!" a failed run with the rest as
// its text), a call back's surrender, and the question whether it takes a board start; the served
// command's body the entry hands the owner; and a waiting hand-over's launch script as the
// variant with permission prompts is made of it.
// Checks: every record read writes back to one that reads the same and writes again the same; a
// record signed here checks as signed by its key and as invalid once a byte it covers changes;
// a proof made here holds once and its replay is refused; one holds beside a nonce file exactly
// when the file is said to take proofs, and only a damaged file is set aside, kept whole; a command
// line split into words and quoted again splits into the same words; a bundle's preview writes
// nothing. A pushed settings answer is the JSON the other machine printed or the refusal it gave;
// a send never puts the sign-in on a command line, answers only with the copy there named, and
// leaves the account marked as used there exactly when it cannot tell that no copy stays; a
// sign-in given back reads the same from the document this machine would send; a machine takes a
// board start only by its answer; a served body read writes back to the same body; the variant of
// a launch script keeps every byte before its agent's line and the launch it exports, and its
// agent asks before it acts.
#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "bench/fuzz/fuzz_store.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/handover_record.h"
#include "core/accounts/settings_signer.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "core/accounts/store_accounts.h"
#include "core/credentials/credential_rules.h"
#include "core/sessions/handover_records.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/executor/recall_arm.h"
#include "runtime/handlers/account_send.h"
#include "runtime/handlers/handover_take.h"
#include "runtime/handlers/settings_bundle.h"
#include "runtime/handlers/settings_import.h"
#include "runtime/service/ssh_serve.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/handover_ask.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;
const ManualClock kClock(kNow);
const auto kStarted = kClock.steady_now();
const std::string kSeed(32, 's');
const std::string kKey = base64_encode(*ed25519_public_key(kSeed));
constexpr char kPool[] = "seats";

Signature sign(std::string_view bytes) {
  return {kKey, base64_encode(*ed25519_sign(kSeed, bytes))};
}

// A record signed here checks as signed by this key; the same signature over other bytes does not.
void check_signing(const std::string& unsigned_bytes) {
  const Signature signature = sign(unsigned_bytes);
  SignatureCheck check = check_signature(unsigned_bytes, signature, kKey);
  if (check.state != "signed" || check.expected != true) fuzz::fail("a record signed here does not check", unsigned_bytes);
  std::string changed = unsigned_bytes;
  changed.push_back(' ');
  if (check_signature(changed, signature, std::nullopt).state != "invalid") {
    fuzz::fail("a signature holds over bytes it does not cover", unsigned_bytes);
  }
}

void check_account_handover(std::string_view input) {
  auto value = json::read_strict(input);
  if (!value.ok()) return;
  auto record = read_handover_document(*value);
  if (!record.ok()) return;
  (void)signature_error(check_signature(handover_signed_bytes(*record), record->signature, std::nullopt));
  (void)signature_error(check_signature(handover_signed_bytes(*record), record->signature, kKey));
  const std::string text = json::write_value(handover_to_json(*record));
  auto again = read_handover_document(*json::read_strict(text));
  if (!again.ok()) fuzz::fail("a hand-over written back does not read", text);
  if (json::write_value(handover_to_json(*again)) != text) fuzz::fail("a hand-over written back reads otherwise", text);
  if (handover_signed_bytes(*again) != handover_signed_bytes(*record)) fuzz::fail("the signed bytes of a hand-over move", text);
  check_signing(handover_signed_bytes(*record));
}

void check_offer(std::string_view input) {
  std::optional<HandoverOffer> offer = parse_handover(input);
  if (offer) {
    const std::string text = handover_record_text(*offer);
    std::optional<HandoverOffer> again = parse_handover(text);
    if (!again || !(*again == *offer)) fuzz::fail("a hand-over offer written back reads otherwise", text);
    if (handover_record_text(*again) != text) fuzz::fail("writing a hand-over offer again gives another text", text);
    const HandoverSpend spend = offer_spend(*offer);
    if (spend.dir != offer->dir) fuzz::fail("a hand-over's spend names another folder", text);
    const Snapshot none;
    if (offer_paid_kind(nullptr, *offer) != offer_paid_kind(&none, *offer)) {
      fuzz::fail("a hand-over spends otherwise with an empty store than with none", text);
    }
  }
  const fs::path data = fuzz::fresh_folder("data");
  fuzz::put_file(handovers_folder(data) / "ho-0123456789ab.json", input);
  (void)list_handovers(data);
  (void)read_handover_file(data, "ho-0123456789ab");
  (void)sweep_handovers(data, kNow);
}

void check_bundle(std::string_view input) {
  auto bundle = read_settings_bundle(input);
  if (!bundle.ok()) return;
  (void)signature_error(check_signature(unsigned_bundle_bytes(*bundle), bundle->signature, std::nullopt));
  (void)settings_bundle_value(*bundle);
  const std::string text = serialize_settings_bundle(*bundle);
  auto again = read_settings_bundle(text);
  if (!again.ok()) fuzz::fail("a settings bundle written back does not read", text);
  if (serialize_settings_bundle(*again) != text) fuzz::fail("a settings bundle written back reads otherwise", text);
  if (unsigned_bundle_bytes(*again) != unsigned_bundle_bytes(*bundle)) fuzz::fail("the signed bytes of a bundle move", text);
  (void)bundle_groups(*bundle, {});
  check_signing(unsigned_bundle_bytes(*bundle));
  // The import's preview, against an empty store and a home without repositories.
  const fs::path data = fuzz::fresh_folder("data");
  const fs::path home = fuzz::fresh_folder("home");
  (void)preview_value(preview_settings_bundle(data, Snapshot{}, *bundle, {home.string()}));
  if (!fs::is_empty(data) || !fs::is_empty(home)) fuzz::fail("a bundle's preview wrote something", text);
}

// The input's lines: the proof, the inner command line, and the rest as its standard input.
void check_proof(std::string_view input) {
  const size_t first = input.find('\n');
  const std::string_view proof = input.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const size_t second = rest.find('\n');
  const std::string_view line = rest.substr(0, second);
  const std::string_view stdin_text = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  const fs::path data = fuzz::fresh_folder("data");
  (void)verify_serve_proof(data, kKey, kPool, proof, line, stdin_text, kClock, kStarted);
  auto made = make_serve_proof(kSeed, kKey, kPool, kNow, line, stdin_text);
  if (!made.ok()) fuzz::fail("no proof can be made", made.message());
  if (!verify_serve_proof(data, kKey, kPool, *made, line, stdin_text, kClock, kStarted).ok()) fuzz::fail("a proof made here fails", *made);
  if (verify_serve_proof(data, kKey, kPool, *made, line, stdin_text, kClock, kStarted).ok()) fuzz::fail("a proof holds twice", *made);
}

void check_nonce_file(std::string_view input) {
  const fs::path data = fuzz::fresh_folder("data");
  fuzz::put_file(data / kServeNoncesFile, input);
  auto made = make_serve_proof(kSeed, kKey, kPool, kNow, "'lw' 'accounts' 'list'", "");
  if (!made.ok()) fuzz::fail("no proof can be made", made.message());
  const ServeNoncesView view = serve_nonces_view(data, kClock, kStarted);
  const bool refusing = view.state != ServeNoncesView::State::usable;
  const bool held = verify_serve_proof(data, kKey, kPool, *made, "'lw' 'accounts' 'list'", "", kClock, kStarted).ok();
  if (held && refusing) fuzz::fail("a proof holds beside a nonce file said to refuse every proof");
  if (!held && !refusing) fuzz::fail("a fresh proof is refused beside a nonce file said to take proofs");
  if (held && verify_serve_proof(data, kKey, kPool, *made, "'lw' 'accounts' 'list'", "", kClock, kStarted).ok()) {
    fuzz::fail("a proof holds twice beside this nonce file");
  }
  // Only a damaged file is set aside, whole, and the fresh memory in its place takes no proof yet.
  auto reset = reset_serve_nonces(data, kClock);
  if (reset.ok() != (view.state == ServeNoncesView::State::damaged)) fuzz::fail("the reset misjudges this nonce file");
  if (!reset.ok()) return;
  fuzz::expect_unchanged(reset->aside, input, "a damaged nonce file was not set aside as it was");
  if (serve_nonces_view(data, kClock, kStarted).state != ServeNoncesView::State::fresh) {
    fuzz::fail("the memory after a reset is not a fresh one");
  }
}

void check_command_line(std::string_view input) {
  std::optional<std::vector<std::string>> words = split_remote_command_line(input);
  if (words) {
    std::string line;
    for (const std::string& word : *words) {
      if (!line.empty()) line += ' ';
      line += quote_remote_word(word);
    }
    std::optional<std::vector<std::string>> again = split_remote_command_line(line);
    if (!again || *again != *words) fuzz::fail("a command line quoted again splits otherwise", line);
  }
  const fs::path data = fuzz::fresh_folder("data");
  ServeRequest request{kKey, kPool, std::string(input), ""};
  (void)read_served_command(request, data);
}

// ---- What the other machine's tool answers ----

const RemoteTool kTool{"/opt/lanternwick/bin/lanternwick", std::nullopt};

// The other machine's runs: the input's answers, one a run, then "{}" for every later run.
class ScriptedMachine {
 public:
  explicit ScriptedMachine(std::string_view input) {
    for (;;) {
      const size_t end = input.find('\x1e');
      answers_.emplace_back(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }
  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>& input) -> Result<std::string> {
      runs_.push_back({args, input});
      const std::string answer = next_ < answers_.size() ? answers_[next_++] : std::string("{}");
      if (answer.starts_with('!')) return Error{answer.substr(1)};
      return answer;
    };
  }
  struct Run {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Run>& runs() const { return runs_; }

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<Run> runs_;
};

void check_settings_push(std::string_view input) {
  if (input.empty()) return;
  const bool ran = (static_cast<unsigned char>(input[0]) & 1) != 0;
  const std::string printed(input.substr(1));
  const SshRunner runner = [&](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    if (ran) return printed;
    return Error{printed};
  };
  Result<json::Value> answer = push_settings_to_machine("build-box", kTool, "{}", kKey, true, runner);
  if (answer.ok()) {
    auto printed_json = json::read_strict(trim_ascii_space(printed));
    if (!ran || !printed_json.ok() || json::write_value(*printed_json) != json::write_value(*answer)) {
      fuzz::fail("a pushed settings answer is not what the other machine printed", printed);
    }
  } else if (answer.message() != kSettingsNotAnswered && (ran || printed.find('{') == std::string::npos)) {
    fuzz::fail("a pushed settings refusal the other machine did not give", answer.message());
  }
}

constexpr char kRefresh[] = "fuzz-refresh-token-1";
constexpr char kAccess[] = "fuzz-access-token-1";

struct SendStore {
  std::shared_ptr<AccountStore> store;
  std::string account;
};

// A store of its own in the data folder, holding the Claude sign-in to send and another.
SendStore send_store(const fs::path& data) {
  static ManualClock clock(kNow);
  auto store = open_account_store(data, std::make_shared<MemoryCredentialStorage>(), clock);
  if (!store.ok()) fuzz::fail("no account store", store.message());
  SendStore made{*store, ""};
  for (const auto& [label, refresh] : {std::pair{"work", kRefresh}, std::pair{"spare", "fuzz-refresh-token-2"}}) {
    SaveAccountRequest request;
    request.label = label;
    request.credential.access_token = std::string(kAccess) + refresh;
    request.credential.expires_at = kNow + 86'400;
    request.credential.refresh_token = refresh;
    auto saved = save_account(**store, request);
    if (!saved.ok()) fuzz::fail("no account to send", saved.message());
    if (made.account.empty()) made.account = saved->id;
  }
  return made;
}

void check_send(std::string_view input) {
  // The other machine's answers are the input: one that already holds a token's text may have it
  // echoed back in a later command, which proves nothing about the sign-in sent.
  if (input.find(kRefresh) != std::string_view::npos || input.find(kAccess) != std::string_view::npos) return;
  const fs::path data = fuzz::fresh_folder("data");
  const SendStore held = send_store(data);
  ScriptedMachine there(input);
  AccountSend send;
  send.store = held.store.get();
  send.data_dir = data;
  send.account_id = held.account;
  send.machine = "build-box";
  // To one of the other machine's groups when the answers name one, else to its default group.
  send.pool = input.find("\"team\"") == std::string_view::npos ? "default" : "team";
  send.tool = kTool;
  send.runner = there.runner();
  send.now = [] { return kNow; };
  send.claude_config_dir = fuzz::fresh_folder("person-claude").string();
  const SendOutcome outcome = send_account_to_machine(send);
  for (const ScriptedMachine::Run& run : there.runs()) {
    for (const std::string& arg : run.args) {
      if (arg.find(kRefresh) != std::string::npos || arg.find(kAccess) != std::string::npos) {
        fuzz::fail("a sent sign-in went on a command line", arg);
      }
    }
  }
  auto after = snapshot_copy(*held.store);
  if (!after.ok()) fuzz::fail("the store cannot be read after a send", after.message());
  const bool marked = after->elsewhere.contains(held.account);
  if (outcome.answer) {
    const json::Value* remote = outcome.answer->find("remote_id");
    if (!marked || remote == nullptr || !remote->is_string()) fuzz::fail("a send answered without its copy there");
    return;
  }
  namespace msg = send_message;
  const std::string& message = outcome.failure.message;
  if (message.empty()) fuzz::fail("a failed send without its text");
  const bool stays = message == msg::kAnswerLost || message == msg::kCopyStays;
  const bool undone = message == msg::kNoAnswer || message == msg::kNoSuchGroup || message == msg::kNotSaved ||
                      message == msg::kAlreadyThere || message == msg::kRenewed || message == msg::kProviderSilent;
  if ((stays && !marked) || (undone && marked)) fuzz::fail("a failed send left the account marked otherwise", message);
}

void check_surrender(std::string_view input) {
  for (Provider provider : {Provider::claude, Provider::codex}) {
    const SurrenderAnswer answer = read_surrender_answer(input, provider);
    if (answer.kind == SurrenderAnswer::Kind::refused && !parse_remote_reply_line(input)) {
      fuzz::fail("a surrender refused without the other machine's reply line");
    }
    if (answer.kind != SurrenderAnswer::Kind::given_back) continue;
    const std::string document = "{\"credential\":" + sign_in_document(answer.sign_in, provider) + "}";
    const SurrenderAnswer again = read_surrender_answer(document, provider);
    if (again.kind != SurrenderAnswer::Kind::given_back || again.sign_in.access_token != answer.sign_in.access_token ||
        again.sign_in.refresh_token != answer.sign_in.refresh_token) {
      fuzz::fail("a sign-in given back reads otherwise from the document sent for it", document);
    }
  }
}

void check_board_question(std::string_view input) {
  ScriptedMachine there(input);
  const MachineAnswer answer = ask_machine_admits("build-box", kTool, there.runner());
  const std::string_view first = input.substr(0, input.find('\x1e'));
  const bool printed_json = !first.empty() && !first.starts_with('!') && json::read_strict(first).ok();
  if ((answer != MachineAnswer::no_answer) != printed_json) {
    fuzz::fail("a machine answered the board question otherwise than by the JSON it printed");
  }
}

void check_serve_body(std::string_view input) {
  const std::optional<ServeRequest> served = read_serve_request(input);
  if (!served) return;
  const std::string text = serve_request_text(*served);
  const std::optional<ServeRequest> again = read_serve_request(text);
  if (!again || serve_request_text(*again) != text) fuzz::fail("a served body written back reads otherwise", text);
  (void)read_served_command(*served, fuzz::fresh_folder("data"));
}

// Where a launch script's agent line starts: the first "exec " line after the marker's removal (its
// quoted words may hold line feeds of their own).
size_t agent_line(std::string_view script) {
  constexpr std::string_view marker = "rm -f .launch-pending\n";
  const size_t marked = script.find(marker);
  return marked == std::string_view::npos ? marked : script.find("\nexec ", marked + marker.size() - 1);
}

// The words of an agent's line as the variant writes it: "exec" and every word single-quoted.
std::vector<std::string> agent_words(const std::string& script) {
  const size_t exec = agent_line(script);
  if (exec == std::string::npos || !script.ends_with('\n')) fuzz::fail("a variant script without its agent's line");
  const std::string line = script.substr(exec + 6, script.size() - exec - 7);
  std::optional<std::vector<std::string>> words = split_remote_command_line(line);
  if (!words || words->empty()) fuzz::fail("a variant's agent line is not quoted word by word", line);
  return *words;
}

void check_asking(std::string_view agent, const std::vector<std::string>& words) {
  bool asks = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::string next = i + 1 < words.size() ? words[i + 1] : "";
    if (agent == "claude-code") {
      if (word == "--dangerously-skip-permissions" || word == "--allow-dangerously-skip-permissions" ||
          (word.starts_with("--permission-mode=") && word != "--permission-mode=manual") ||
          (word == "--permission-mode" && next != "manual")) {
        fuzz::fail("a Claude Code variant that does not ask first", word);
      }
      asks = asks || word == "--permission-mode=manual" || (word == "--permission-mode" && next == "manual");
    } else {
      if (word == "--yolo" || word == "--dangerously-bypass-approvals-and-sandbox" ||
          (word == "-c" && next == "sandbox_mode=\"danger-full-access\"") ||
          ((word == "-a" || word == "--ask-for-approval") && next != "on-request") ||
          (word.starts_with("--ask-for-approval=") && word != "--ask-for-approval=on-request")) {
        fuzz::fail("a Codex variant that does not ask first", word);
      }
      asks = asks || (word == "-c" && next == "approval_policy=\"on-request\"") ||
             ((word == "-a" || word == "--ask-for-approval") && next == "on-request") ||
             word == "--ask-for-approval=on-request";
      if (word == "-c") ++i;
    }
  }
  if (!asks) fuzz::fail("a variant without its asking choice");
}

void check_launch_script(std::string_view input) {
  if (input.empty()) return;
  const std::string_view agent = (static_cast<unsigned char>(input[0]) & 1) != 0 ? "codex" : "claude-code";
  const std::string_view script_text = input.substr(1);
  const fs::path folder = fuzz::fresh_folder("handover");
  fuzz::put_file(folder / "launch.command", script_text);
  Result<fs::path> made = start_handover_launch(folder / "launch.command", agent);
  fuzz::expect_unchanged(folder / "launch.command", script_text, "the variant changed the script it was made of");
  if (!made.ok()) return;
  const std::optional<std::string> variant = fuzz::file_bytes(*made);
  if (!variant) fuzz::fail("a variant script that is not there");
  const size_t exec = agent_line(*variant);
  if (exec == std::string::npos || script_text.substr(0, exec + 1) != std::string_view(*variant).substr(0, exec + 1)) {
    fuzz::fail("a variant changed what comes before its agent's line");
  }
  fuzz::put_file(folder / "accounts.json", "{}");
  const std::optional<LaunchIdentity> variant_launch = read_launch_identity(*made);
  const std::optional<LaunchIdentity> script_launch = read_launch_identity(folder / "launch.command");
  if (variant_launch.has_value() != script_launch.has_value() ||
      (variant_launch && variant_launch->launch_id != script_launch->launch_id)) {
    fuzz::fail("a variant exports another launch than its script");
  }
  if ((fs::status(*made).permissions() & fs::perms::all) != fs::perms::owner_all) fuzz::fail("a variant open to others");
  check_asking(agent, agent_words(*variant));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 12);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_account_handover(picked->input); break;
    case 1: check_offer(picked->input); break;
    case 2: check_bundle(picked->input); break;
    case 3: check_proof(picked->input); break;
    case 4: check_nonce_file(picked->input); break;
    case 5: check_command_line(picked->input); break;
    case 6: check_settings_push(picked->input); break;
    case 7: check_send(picked->input); break;
    case 8: check_surrender(picked->input); break;
    case 9: check_board_question(picked->input); break;
    case 10: check_serve_body(picked->input); break;
    default: check_launch_script(picked->input); break;
  }
  return 0;
}
