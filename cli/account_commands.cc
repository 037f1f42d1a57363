// The accounts' commands: accounts add, remove, send, recall, list and surrender; login begin,
// status, code, finish and cancel; usage; claude-model set; org list, add, assign and read; kimi
// receive, surrender and remove.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/group_switch.h"
#include "cli/group_words.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"
#include "base/identifiers.h"
#include "base/text.h"
#include "core/accounts/store_accounts.h"
#include "core/agents/claude_model.h"
#include "core/logins/sign_in_failure.h"
#include "core/logins/sign_in_folders.h"
#include "platform/terminal_sessions.h"

namespace lanternwick {
namespace {

const TextForm kAccountsForm{
    .lists = {{.items = "accounts",
               .columns = {{"ID", "id"},
                           {"LABEL", "label"},
                           {"PROVIDER", "provider"},
                           {"KIND", "kind"},
                           {"GROUP", "pool"},
                           {"ON", "enabled"},
                           {"USED %", "usage.used_percent"},
                           {"RESETS", "usage.resets_at", true}},
               .empty = "No accounts yet."}}};

constexpr char kNoSuchAccount[] = "Account not found";

// What a read of the organizations from Kestrelmoor Hub came to, by the connection's state after it.
std::string hub_read_sentence(const json::Value& status) {
  const std::string state = member_text_at(status, "state");
  if (state == "ok") {
    const std::string count = member_text_at(status, "organizations");
    return "Read " + count + (count == "1" ? " organization" : " organizations") + " from Kestrelmoor Hub.";
  }
  const std::string kept = " The organizations are as they were.";
  if (state == "sign_in_again") {
    return "Kestrelmoor Hub refused the saved sign-in: connect it again in the Lanternwick window." + kept;
  }
  if (state == "provider_sign_in") {
    return "Kestrelmoor Hub asks you to sign in with your organization's sign-in provider again, then to read again." +
           kept;
  }
  return "Kestrelmoor Hub could not be reached; read again later." + kept;
}

const TextForm kHubReadForm{
    .fields = {{"added", "applied.added"},
               {"linked", "applied.linked"},
               {"updated", "applied.updated"},
               {"released", "applied.released"},
               {"read at", "read_at", true},
               {"checked at", "checked_at", true}},
    .lists = {{.items = "released",
               .columns = {{"NO LONGER LISTED", "organization"}, {"SINCE", "at", true}},
               .empty = "Kestrelmoor Hub still lists every organization it gave."}},
    .sentence = hub_read_sentence};

// What an added account's answer says; `asked` is the group the person named. `off_note` follows
// when the group it went to is switched off.
std::string added_sentence(const json::Value& account, const std::string& asked, const std::string& off_note = "") {
  const std::string pool = member_text_at(account, "pool");
  std::string text = "Added " + member_text_at(account, "label") + " (" + member_text_at(account, "provider") + ", " +
                     member_text_at(account, "kind") + ") to the group " + pool;
  if (!asked.empty() && asked != pool) {
    text += ", not to " + asked + ": a Claude API key is kept in the pay-per-token group, under its daily spending "
            "ceiling, and serves no other group";
  }
  text += "; its id is " + member_text_at(account, "id") + ".";
  return off_note.empty() ? text : text + " " + off_note;
}

const TextForm kAddedForm{.sentence = [](const json::Value& account) { return added_sentence(account, ""); }};

// The sign-in documents `accounts add --kind oauth` reads, as a refusal names them.
constexpr char kOauthShapes[] =
    " Give the provider's own sign-in file: for Claude {\"claudeAiOauth\":{\"accessToken\":...,\"refreshToken\":...,"
    "\"expiresAt\":...}} (~/.claude/.credentials.json), for Codex {\"tokens\":{\"access_token\":...,"
    "\"refresh_token\":...}} (~/.codex/auth.json).";
constexpr char kUnsupportedOauth[] = "Unsupported OAuth JSON schema";

// Adds an account; the secret comes from standard input only, without the line feed that ends a
// typed or echoed line.
int add_account_from_stdin(const std::filesystem::path& dir, op::Add request, const std::string& provider,
                           const std::string& kind, const Output& out) {
  request.provider = provider == "codex" ? Provider::codex : Provider::claude;
  request.kind = kind == "api-key" ? AccountKind::api_key : kind == "setup-token" ? AccountKind::setup_token
                                                                                  : AccountKind::oauth;
  request.secret = read_stdin();
  if (request.secret.ends_with('\n')) request.secret.pop_back();
  if (request.secret.ends_with('\r')) request.secret.pop_back();
  const std::string asked = request.pool;
  const bool pay_per_token = request.provider == Provider::claude && request.kind == AccountKind::api_key;
  Result<json::Value> added = owner_or_here(dir, Operation(std::move(request)));
  if (!added.ok()) {
    if (added.message() == kUnsupportedOauth) return out.refuse(added.message() + "." + kOauthShapes);
    // The store's text says no more than that the save failed: a full disk reads the same.
    const std::string room = !out.json && pay_per_token && added.message() == kAccountMetadataUnsaved
                                 ? group_limit_line(dir,
                                                    ", and a Claude API key goes into a group of its own, Pay-per-token "
                                                    "keys, which would be one more",
                                                    "add the key again", true)
                                 : std::string();
    return out.refuse(room.empty() ? added.message() : added.message() + "\n" + room);
  }
  // A Claude API key goes to the pay-per-token group, which starts switched off.
  const std::string off_note = out.json ? "" : switched_off_note(dir, member_text_at(*added, "pool"));
  const TextForm form{.sentence = [&](const json::Value& account) { return added_sentence(account, asked, off_note); }};
  return out.value(*added, &form);
}

// What a sign-in begun answers, with the command that follows it.
std::string begun_sentence(const json::Value& begun, const std::string& tool) {
  const std::string id = member_text_at(begun, "login_id");
  const json::Value* headless = value_at(begun, "headless");
  const bool without_terminal = headless != nullptr && headless->is_bool() && headless->as_bool();
  return member_text_at(begun, "message") + " Next: " + tool + " login " + (without_terminal ? "status " : "finish ") + id;
}

// What signs Codex in, for a person who asked for it without a terminal: a sign-in in a terminal
// window, or Codex's own sign-in captured afterwards; both into the group and with the name asked.
std::string codex_sign_in_roads(const op::BeginLogin& asked, const std::string& tool) {
  std::string into = " --pool " + shell_quote(asked.pool, ShellQuote::when_needed);
  if (!asked.label.empty()) into += " --label " + shell_quote(asked.label, ShellQuote::when_needed);
  return "Codex signs in in a terminal window: " + tool + " login begin --provider codex" + into +
         "\nWithout a window here, sign in with Codex itself (codex login --device-auth shows a code to enter in a "
         "browser anywhere), then add that sign-in: " +
         tool + " accounts capture --provider codex" + into + "\n";
}

// A sign-in's state for the person, with the address to open printed whole (the person copies it
// into a browser; it names no secret, so it is neither cut nor hidden) and the command to run next.
int print_login_status(const Invocation& in, const std::string& id) {
  Result<json::Value> status = owner_or_here(in.dir, Operation(op::LoginStatus{id}));
  if (!status.ok()) return in.out.refuse(status.message());
  if (in.out.json) return in.out.value(*status);
  const std::string login = tool_words(in.dir) + " login ";
  const std::string state = member_text_at(*status, "state");
  std::cout << "state: " << state << "\n";
  const json::Value* address = value_at(*status, "manual_url");
  if (address != nullptr && address->is_string()) {
    std::cout << "manual_url: " << address->as_string() << "\n"
              << "Open this address in a browser, sign in, then give Lanternwick the code the page shows: "
              << login << "code " << id << "\n";
  } else if (state == "complete") {
    std::cout << "Save the account: " << login << "finish " << id << "\n";
  } else if (state == "ended") {
    // The program's own word on why, when its log holds one in its error form.
    if (is_uuid_text(id)) {
      if (const std::optional<std::string> why = read_sign_in_failure(in.dir / kLoginsFolder / id)) {
        std::cout << *why << "\n";
      }
    }
    std::cout << "The sign-in program ended without signing in. Cancel it, then start again: " << login
              << "cancel " << id << "\n";
  } else {
    std::cout << "No sign-in address yet: ask again in a moment (" << login << "status " << id
              << "). A sign-in in Terminal is finished there, then: " << login << "finish " << id << "\n";
  }
  return 0;
}

// The code the person copied: the first line of standard input. A person at a terminal is told
// what to paste first.
std::string read_code_line() {
  constexpr int kStandardInput = 0;
  if (platform::is_terminal(kStandardInput)) {
    std::cerr << "Paste the code the sign-in page shows, then press Enter: " << std::flush;
  }
  std::string line;
  for (char c; line.size() <= kStdinLimit && std::cin.get(c) && c != '\n';) line.push_back(c);
  return line;
}

std::string finished_sentence(const json::Value& account) {
  const json::Value* again = value_at(account, "signed_in_again");
  if (again != nullptr && again->is_bool() && again->as_bool()) {
    return "Signed " + member_text_at(account, "label") + " (" + member_text_at(account, "provider") + ") in again; its id is " +
           member_text_at(account, "id") + ".";
  }
  return added_sentence(account, "");
}

struct AccountArgs;
int select_account(const AccountArgs& a, const Invocation& in);
int remove_account(const AccountArgs& a, const Invocation& in);

// The provider whose own CLI is signed in here, for a capture that names none: refused when
// both are, or neither.
Result<Provider> signed_in_provider(const std::filesystem::path& dir) {
  LW_ASSIGN_OR_RETURN(const json::Value current, owner_or_here(dir, Operation(op::CurrentAccounts{})));
  std::vector<Provider> signed_in;
  for (const Provider provider : {Provider::claude, Provider::codex}) {
    const json::Value* status = value_at(current, std::string(provider_name(provider)) + ".status");
    if (status != nullptr && status->is_string() && status->as_string() == "available") signed_in.push_back(provider);
  }
  const std::string tool = tool_words(dir);
  if (signed_in.size() == 1) return signed_in.front();
  if (signed_in.empty()) {
    // The running service answers who is signed in from a look up to 29 seconds old; a capture
    // that names its provider reads the sign-in afresh.
    return Error{"Neither Claude Code nor Codex is signed in on this computer (as seen in the last 30 seconds). Sign "
                 "in with its own CLI and name it with --provider claude or --provider codex, or sign in here with " +
                 tool + " login begin --provider claude (or codex)."};
  }
  return Error{"Both Claude Code and Codex are signed in on this computer: name the one to add with " + tool +
               " accounts capture --provider claude, or --provider codex."};
}

struct AccountArgs {
  op::Add account_add;
  std::string add_provider, add_kind, add_sender_key;
  bool secret_stdin = false, add_delegated = false;
  uint32_t add_lease_hours = 0;
  CLI::Option* add_sender_key_opt = nullptr;
  CLI::Option* add_lease_opt = nullptr;
  std::string remove_id, remove_sender_key;
  CLI::Option* remove_sender_key_opt = nullptr;
  op::SendAccount account_send;
  std::string send_pool, send_program, send_data_dir;
  uint32_t send_lease_hours = 0;
  CLI::Option *send_pool_opt = nullptr, *send_lease_opt = nullptr, *send_program_opt = nullptr,
              *send_data_dir_opt = nullptr;
  op::RecallAccount account_recall;
  std::string recall_from, recall_remote_id, recall_program, recall_data_dir, recall_pool;
  CLI::Option *recall_from_opt = nullptr, *recall_remote_opt = nullptr, *recall_pool_opt = nullptr,
              *recall_program_opt = nullptr, *recall_data_dir_opt = nullptr;
  std::string surrender_id, surrender_sender;
  bool surrender_undo = false;
  CLI::Option* surrender_sender_opt = nullptr;
  op::Usage usage_request;
  std::string claude_model_name;
  bool claude_model_if_unset = false;
  op::OrganizationAdd org_add;
  op::OrganizationAssign org_assign;
  std::vector<std::string> org_assign_names;
  std::vector<std::string> org_also;
  std::string select_id, select_provider, select_pool;
  bool select_force = false;
  op::CaptureCurrent capture;
  std::string capture_provider, capture_label;
  CLI::Option* capture_label_opt = nullptr;
  op::BeginLogin login;
  std::string login_provider, login_id;
  std::string own_sign_in_word;
  bool update_check = false, update_restart = false, update_auto = false;
  CLI::Option* update_auto_opt = nullptr;
  op::KimiSurrender kimi_surrender;
  op::KimiRemove kimi_remove;
};

void add_accounts(CLI::App& app, CommandTable& table, const std::shared_ptr<AccountArgs>& a) {
  auto* accounts_cmd = app.add_subcommand("accounts", "The accounts of the store");
  auto* add_cmd = accounts_cmd->add_subcommand("add", "Add an account whose secret is read from standard input");
  add_cmd->add_option("--provider", a->add_provider, "claude or codex")
      ->required()
      ->check(CLI::IsMember({"claude", "codex"}));
  add_cmd->footer(
      "An oauth secret is the provider's own sign-in file, for example for Claude:\n"
      "  {\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-...\",\"refreshToken\":\"sk-ant-ort01-...\","
      "\"expiresAt\":1767225600000}}\n"
      "  lanternwick accounts add --provider claude --kind oauth --label=Work --pool default --secret-stdin \\\n"
      "    < ~/.claude/.credentials.json\n"
      "For Codex it is ~/.codex/auth.json, {\"tokens\":{\"access_token\":...,\"refresh_token\":...}}.");
  add_cmd->add_option("--kind", a->add_kind, "api-key, setup-token or oauth (the sign-in's JSON)")
      ->required()
      ->check(CLI::IsMember({"api-key", "setup-token", "oauth"}));
  add_cmd->add_option("--label", a->account_add.label, "The account's name")->required();
  add_cmd->add_option("--pool", a->account_add.pool, "The group that receives the account")->required();
  add_cmd->add_flag("--secret-stdin", a->secret_stdin, "Read the secret from standard input")->required();
  add_cmd->add_flag("--delegated", a->add_delegated,
                    "Save a seat another machine delegates (only through the restricted entry)");
  a->add_sender_key_opt = add_cmd->add_option("--sender-key", a->add_sender_key, "The delegating machine's key");
  a->add_lease_opt = add_cmd->add_option("--lease-hours", a->add_lease_hours, "The seat's lease in hours");
  table.add(add_cmd, [a](const Invocation& in) {
    if (a->add_delegated) {
      if (a->add_kind != "oauth" || a->add_sender_key_opt->count() == 0 || a->add_lease_opt->count() == 0) {
        return usage_error(in, "--delegated needs --kind oauth, --sender-key and --lease-hours.");
      }
      op::AddDelegated seat;
      seat.label = a->account_add.label;
      seat.provider = a->add_provider == "codex" ? Provider::codex : Provider::claude;
      seat.pool = a->account_add.pool;
      seat.secret = read_stdin();
      seat.sender_key = a->add_sender_key;
      seat.lease_hours = a->add_lease_hours;
      return run_operation_command(in.dir, Operation(std::move(seat)), in.out);
    }
    if (a->add_sender_key_opt->count() > 0 || a->add_lease_opt->count() > 0) {
      return usage_error(in, "--sender-key and --lease-hours go only with --delegated.");
    }
    return add_account_from_stdin(in.dir, a->account_add, a->add_provider, a->add_kind, in.out);
  });
  auto* remove_cmd = accounts_cmd->add_subcommand("remove", "Remove an account and its sign-in");
  remove_cmd->add_option("id", a->remove_id, "The account's id")->required();
  a->remove_sender_key_opt =
      remove_cmd->add_option("--sender-key", a->remove_sender_key, "Remove a delegated seat as the machine of this key");
  table.add(remove_cmd, [a](const Invocation& in) {
    if (a->remove_sender_key_opt->count() > 0) {
      op::RemoveDelegated removal;
      removal.id = a->remove_id;
      removal.sender_key = a->remove_sender_key;
      return run_operation_command(in.dir, Operation(std::move(removal)), in.out);
    }
    return remove_account(*a, in);
  });
  auto* send_cmd =
      accounts_cmd->add_subcommand("send", "Send an account's sign-in to another machine over ssh (send_account)");
  send_cmd->add_option("id", a->account_send.id, "The account's id")->required();
  send_cmd->add_option("--to", a->account_send.to, "The other machine as ssh knows it")->required();
  a->send_pool_opt = send_cmd->add_option("--pool", a->send_pool, "The group there (default: default)");
  send_cmd->add_flag("--delegate", a->account_send.delegate, "Lend it as a seat of that group for a lease");
  a->send_lease_opt = send_cmd->add_option("--lease-hours", a->send_lease_hours, "The seat's lease in hours");
  a->send_program_opt = send_cmd->add_option("--program", a->send_program, "The tool's path there");
  a->send_data_dir_opt = send_cmd->add_option("--remote-data-dir", a->send_data_dir, "The data folder there");
  table.add(send_cmd, [a](const Invocation& in) {
    op::SendAccount send = a->account_send;
    if (a->send_pool_opt->count() > 0) send.pool = a->send_pool;
    if (a->send_lease_opt->count() > 0) send.lease_hours = a->send_lease_hours;
    if (a->send_program_opt->count() > 0) send.program = a->send_program;
    if (a->send_data_dir_opt->count() > 0) send.remote_data_dir = a->send_data_dir;
    return run_operation_command(in.dir, Operation(std::move(send)), in.out);
  });
  auto* recall_cmd = accounts_cmd->add_subcommand("recall", "Call an account back from another machine (recall_account)");
  recall_cmd->add_option("id", a->account_recall.id, "The account's id")->required();
  a->recall_from_opt = recall_cmd->add_option("--from", a->recall_from, "The machine it lives on");
  a->recall_remote_opt = recall_cmd->add_option("--remote-id", a->recall_remote_id, "Its id there");
  a->recall_pool_opt = recall_cmd->add_option("--pool", a->recall_pool, "The group here it joins");
  a->recall_program_opt = recall_cmd->add_option("--program", a->recall_program, "The tool's path there");
  a->recall_data_dir_opt = recall_cmd->add_option("--remote-data-dir", a->recall_data_dir, "The data folder there");
  table.add(recall_cmd, [a](const Invocation& in) {
    op::RecallAccount recall = a->account_recall;
    if (a->recall_from_opt->count() > 0) recall.from = a->recall_from;
    if (a->recall_remote_opt->count() > 0) recall.remote_id = a->recall_remote_id;
    if (a->recall_pool_opt->count() > 0) recall.pool = a->recall_pool;
    if (a->recall_program_opt->count() > 0) recall.program = a->recall_program;
    if (a->recall_data_dir_opt->count() > 0) recall.remote_data_dir = a->recall_data_dir;
    return run_operation_command(in.dir, Operation(std::move(recall)), in.out);
  });
  auto* list_cmd = accounts_cmd->add_subcommand("list", "The store's accounts, as the snapshot gives them");
  table.add(list_cmd, [](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::Snapshot{}), in.out, &kAccountsForm);
  });
  auto* surrender_cmd = accounts_cmd->add_subcommand(
      "surrender", "Give an account up to the machine that calls it back (a seat: only through ssh-serve)");
  surrender_cmd->add_option("id", a->surrender_id, "The account")->required();
  surrender_cmd->add_flag("--undo", a->surrender_undo, "Take the account up here again");
  a->surrender_sender_opt =
      surrender_cmd->add_option("--sender-key", a->surrender_sender, "The key of the machine that delegated the seat");
  table.add(surrender_cmd, [a](const Invocation& in) {
    if (a->surrender_sender_opt->count() > 0) {
      op::SurrenderDelegated seat{.id = a->surrender_id, .sender_key = a->surrender_sender, .undo = a->surrender_undo};
      return run_operation_command(in.dir, Operation(std::move(seat)), in.out);
    }
    op::SurrenderAccount own{.id = a->surrender_id, .undo = a->surrender_undo};
    return run_operation_command(in.dir, Operation(std::move(own)), in.out);
  });
  auto* select_cmd = accounts_cmd->add_subcommand("select", "Make an account the one its group uses for its provider");
  select_cmd->add_option("id", a->select_id, "The account's id (lanternwick accounts list)")->required();
  select_cmd->add_option("--pool", a->select_pool, "The group it is selected in (default: the account's own)");
  select_cmd->add_option("--provider", a->select_provider, "claude or codex (default: the account's own)")
      ->check(CLI::IsMember({"claude", "codex"}));
  select_cmd->add_flag("--force", a->select_force, "Select it even while a session of the group is in a turn");
  table.add(select_cmd, [a](const Invocation& in) { return select_account(*a, in); });
  auto* capture_cmd = accounts_cmd->add_subcommand(
      "capture", "Add the account the provider's own tool is signed in to now (its sign-in is copied, not moved)");
  capture_cmd->add_option("--provider", a->capture_provider, "claude or codex (default: the one whose own CLI is signed in)")
      ->check(CLI::IsMember({"claude", "codex"}));
  capture_cmd->add_option("--pool", a->capture.pool, "The group that receives the account (default: default)");
  a->capture_label_opt = capture_cmd->add_option("--label", a->capture_label, "The account's name");
  table.add(capture_cmd, [a](const Invocation& in) {
    op::CaptureCurrent request = a->capture;
    if (a->capture_provider.empty()) {
      Result<Provider> signed_in = signed_in_provider(in.dir);
      if (!signed_in.ok()) return in.out.refuse(signed_in.message());
      request.provider = *signed_in;
    } else {
      request.provider = a->capture_provider == "codex" ? Provider::codex : Provider::claude;
    }
    if (request.pool.empty()) request.pool = "default";
    if (a->capture_label_opt->count() > 0) request.label = a->capture_label;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out, &kAddedForm);
  });
  accounts_cmd->require_subcommand(1);
}

void add_sign_ins(CLI::App& app, CommandTable& table, const std::shared_ptr<AccountArgs>& a) {
  auto* login_cmd = app.add_subcommand("login", "Sign in to a provider in the browser, for a new account");
  auto* begin_cmd = login_cmd->add_subcommand("begin", "Start a sign-in; its answer says where to open it");
  begin_cmd->add_option("--provider", a->login_provider, "claude or codex")
      ->required()
      ->check(CLI::IsMember({"claude", "codex"}));
  begin_cmd->add_option("--label", a->login.label, "The new account's name (default: the one the provider gives)");
  begin_cmd->add_option("--pool", a->login.pool, "The group that receives it (default: default)");
  begin_cmd->add_flag("--headless", a->login.headless, "Open no browser here: print the address to open elsewhere");
  login_cmd->require_subcommand(1);
  table.add(begin_cmd, [a](const Invocation& in) {
    op::BeginLogin request = a->login;
    request.provider = a->login_provider == "codex" ? Provider::codex : Provider::claude;
    if (request.pool.empty()) request.pool = "default";
    const std::string tool = tool_words(in.dir);
    const TextForm form{.sentence = [&tool](const json::Value& begun) { return begun_sentence(begun, tool); }};
    Result<json::Value> begun = owner_or_here(in.dir, Operation(request));
    if (!begun.ok()) {
      const int refused = in.out.refuse(begun.message());
      if (!in.out.json && begun.message() == login_message::kCodexHeadless) std::cerr << codex_sign_in_roads(request, tool);
      return refused;
    }
    return in.out.value(*begun, &form);
  });
  auto* status_cmd = login_cmd->add_subcommand("status", "A sign-in's state and, once printed, the address to open");
  status_cmd->add_option("id", a->login_id, "The sign-in's id (the answer of login begin)")->required();
  table.add(status_cmd, [a](const Invocation& in) { return print_login_status(in, a->login_id); });
  auto* code_cmd = login_cmd->add_subcommand(
      "code", "Give a sign-in without Terminal the code its page shows, read from the first line of standard input");
  code_cmd->add_option("id", a->login_id, "The sign-in's id")->required();
  table.add(code_cmd, [a](const Invocation& in) {
    const std::string tool = tool_words(in.dir);
    const TextForm form{.sentence = [a, &tool](const json::Value&) {
      return "The sign-in has the code. Follow it: " + tool + " login status " + a->login_id;
    }};
    return run_operation_command(in.dir, Operation(op::SubmitLoginCode{a->login_id, read_code_line()}), in.out, &form);
  });
  auto* finish_cmd = login_cmd->add_subcommand("finish", "Save a completed sign-in as an account");
  finish_cmd->add_option("id", a->login_id, "The sign-in's id")->required();
  table.add(finish_cmd, [a](const Invocation& in) {
    const TextForm form{.sentence = finished_sentence};
    return run_operation_command(in.dir, Operation(op::FinishLogin{a->login_id}), in.out, &form);
  });
  auto* cancel_cmd = login_cmd->add_subcommand("cancel", "Stop a sign-in and remove its folder");
  cancel_cmd->add_option("id", a->login_id, "The sign-in's id")->required();
  table.add(cancel_cmd, [a](const Invocation& in) {
    const TextForm form{.sentence = [a](const json::Value&) { return "Cancelled the sign-in " + a->login_id + "."; }};
    return run_operation_command(in.dir, Operation(op::CancelLogin{a->login_id}), in.out, &form);
  });
  auto* own_cmd = app.add_subcommand(
      "own-sign-in", "Whether the providers' own sign-ins on this computer are used, or switch that on or off");
  own_cmd->add_option("state", a->own_sign_in_word, "on or off (none: only show it)")->check(CLI::IsMember({"on", "off"}));
  table.add(own_cmd, [a](const Invocation& in) {
    op::OwnSignIn request;
    if (!a->own_sign_in_word.empty()) request.on = a->own_sign_in_word == "on";
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  auto* keys_cmd = app.add_subcommand("keys", "Keys Lanternwick keeps for services");
  auto* brindlepost_cmd = keys_cmd->add_subcommand("brindlepost", "The Brindlepost keys and what each may do");
  keys_cmd->require_subcommand(1);
  table.add(brindlepost_cmd,
            [](const Invocation& in) { return run_operation_command(in.dir, Operation(op::BrindlepostKeys{}), in.out); });
  auto* update_cmd = app.add_subcommand("update", "Updates of Lanternwick: their state, a check now, or the restart into one");
  auto* check_opt = update_cmd->add_flag("--check", a->update_check, "Check for an update now");
  auto* restart_opt = update_cmd->add_flag("--restart", a->update_restart, "Restart into the update that waits");
  a->update_auto_opt = update_cmd->add_option("--auto", a->update_auto, "Install updates by themselves: true or false");
  check_opt->excludes(restart_opt)->excludes(a->update_auto_opt);
  restart_opt->excludes(a->update_auto_opt);
  table.add(update_cmd, [a](const Invocation& in) {
    op::App request{.action = a->update_check     ? op::AppAction::check_for_updates
                              : a->update_restart ? op::AppAction::restart_to_update
                                                  : op::AppAction::updates};
    if (a->update_auto_opt->count() > 0) request.enabled = a->update_auto;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
}

// The account of `id` in a snapshot answer, or null.
const json::Value* account_in(const json::Value& snapshot, const std::string& id) {
  for (const json::Value& account : items_of(value_at(snapshot, "accounts"))) {
    const json::Value* account_id = value_at(account, "id");
    if (account_id != nullptr && account_id->is_string() && account_id->as_string() == id) return &account;
  }
  return nullptr;
}

std::string text_member(const json::Value& account, const char* key) {
  const json::Value* value = value_at(account, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Selects an account; the provider and group not given are the account's own. The person reads
// which account, provider and group it was.
int select_account(const AccountArgs& a, const Invocation& in) {
  op::Select request{.pool = a.select_pool, .id = a.select_id, .force = a.select_force};
  std::optional<Provider> provider;
  if (!a.select_provider.empty()) provider = a.select_provider == "codex" ? Provider::codex : Provider::claude;
  std::optional<json::Value> account;
  if (!provider || request.pool.empty() || !in.out.json) {
    Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{}));
    if (!snapshot.ok()) return in.out.refuse(snapshot.message());
    if (const json::Value* found = account_in(*snapshot, a.select_id)) account = *found;
    if (!account && (!provider || request.pool.empty())) return in.out.refuse(kNoSuchAccount);
  }
  if (!provider) provider = text_member(*account, "provider") == "codex" ? Provider::codex : Provider::claude;
  if (request.pool.empty()) request.pool = text_member(*account, "pool");
  request.provider = *provider;
  const json::Value* label = account ? value_at(*account, "label") : nullptr;
  const json::Value named = json::Value::object(
      {{"label", label != nullptr ? *label : json::Value::string(a.select_id)},
       {"provider", json::Value::string(*provider == Provider::codex ? "codex" : "claude")},
       {"pool", json::Value::string(request.pool)}});
  const TextForm form{.sentence = [&](const json::Value&) {
    return "Selected " + member_text_at(named, "label") + " for " + member_text_at(named, "provider") + " in " +
           member_text_at(named, "pool") + ".";
  }};
  return run_operation_command(in.dir, Operation(std::move(request)), in.out, &form);
}

// Removes an account; the person reads its label.
int remove_account(const AccountArgs& a, const Invocation& in) {
  json::Value label = json::Value::string(a.remove_id);
  if (!in.out.json) {
    Result<json::Value> snapshot = owner_or_here(in.dir, Operation(op::Snapshot{}));
    if (!snapshot.ok()) return in.out.refuse(snapshot.message());
    const json::Value* found = account_in(*snapshot, a.remove_id);
    if (const json::Value* named = found != nullptr ? value_at(*found, "label") : nullptr) label = *named;
  }
  const json::Value named = json::Value::object({{"label", std::move(label)}});
  const TextForm form{.sentence = [&](const json::Value&) { return "Removed " + member_text_at(named, "label") + "."; }};
  return run_operation_command(in.dir, Operation(op::Remove{a.remove_id}), in.out, &form);
}

void add_usage_and_models(CLI::App& app, CommandTable& table, const std::shared_ptr<AccountArgs>& a) {
  auto* usage_cmd = app.add_subcommand("usage", "Check an account's usage at its provider now");
  usage_cmd->add_option("id", a->usage_request.id, "The account's id")->required();
  table.add(usage_cmd, [a](const Invocation& in) {
    return run_operation_command(in.dir, Operation(a->usage_request), in.out);
  });
  auto* claude_model_cmd = app.add_subcommand("claude-model", "The Claude model this computer's sessions run");
  auto* claude_model_set_cmd = claude_model_cmd->add_subcommand("set", "Record the Claude model");
  claude_model_set_cmd->add_option("model", a->claude_model_name, "The model's name, for example opus")->required();
  claude_model_set_cmd->add_flag("--if-unset", a->claude_model_if_unset, "Keep a model already recorded");
  claude_model_cmd->require_subcommand(1);
  table.add(claude_model_set_cmd, [a](const Invocation& in) {
    Result<json::Value> recorded = set_claude_model(in.dir.string(), a->claude_model_name, a->claude_model_if_unset);
    if (!recorded.ok()) return in.out.refuse(recorded.message());
    return in.out.value(*recorded);
  });
}

void add_organizations(CLI::App& app, CommandTable& table, const std::shared_ptr<AccountArgs>& a) {
  auto* org_cmd = app.add_subcommand("org", "Organizations");
  auto* org_list_cmd =
      org_cmd->add_subcommand("list", "The organizations, the accounts' organizations and the hub connection");
  table.add(org_list_cmd,
            [](const Invocation& in) { return run_operation_command(in.dir, Operation(op::Organizations{}), in.out); });
  auto* org_add_cmd = org_cmd->add_subcommand("add", "Make an organization");
  org_add_cmd->add_option("name", a->org_add.name, "The organization's name")->required();
  org_add_cmd->add_option("--domain", a->org_add.domains, "An e-mail domain of the organization (repeatable)");
  table.add(org_add_cmd, [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->org_add), in.out); });
  auto* org_assign_cmd = org_cmd->add_subcommand("assign", "Choose the organizations an account works for");
  org_assign_cmd->add_option("account", a->org_assign.account, "The account's id")->required();
  org_assign_cmd->add_option("organizations", a->org_assign_names,
                             "Organization names or ids, or personal: every context, the first one first");
  org_assign_cmd->add_option("--also", a->org_also,
                             "A further context the account may serve on your word, added to its own (repeatable)");
  table.add(org_assign_cmd, [a](const Invocation& in) {
    if (a->org_assign_names.empty() && a->org_also.empty()) {
      return usage_error(in, "Name the account's organizations, or one it also works for with --also.");
    }
    op::OrganizationAssign assign = a->org_assign;
    if (!a->org_assign_names.empty()) assign.organizations = a->org_assign_names;
    assign.also = a->org_also;
    return run_operation_command(in.dir, Operation(std::move(assign)), in.out);
  });
  auto* org_read_cmd = org_cmd->add_subcommand("read", "Read your organizations from Kestrelmoor Hub again");
  table.add(org_read_cmd, [](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::KestrelmoorSync{}), in.out, &kHubReadForm);
  });
  org_cmd->require_subcommand(1);
}

void add_kimi(CLI::App& app, CommandTable& table, const std::shared_ptr<AccountArgs>& a) {
  auto* kimi_cmd = app.add_subcommand("kimi", "Kimi Code accounts");
  auto* kimi_receive_cmd = kimi_cmd->add_subcommand("receive", "Take in a moved Kimi Code sign-in read from standard input");
  table.add(kimi_receive_cmd, [](const Invocation& in) {
    op::KimiReceive receive;
    receive.secret = read_stdin();
    return run_operation_command(in.dir, Operation(std::move(receive)), in.out);
  });
  auto* kimi_surrender_cmd = kimi_cmd->add_subcommand("surrender", "Give a Kimi Code sign-in back to its caller");
  kimi_surrender_cmd->add_option("id", a->kimi_surrender.id, "The Kimi Code account")->required();
  kimi_surrender_cmd->add_flag("--undo", a->kimi_surrender.undo, "Take the account back into use here");
  table.add(kimi_surrender_cmd,
            [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->kimi_surrender), in.out); });
  auto* kimi_remove_cmd = kimi_cmd->add_subcommand("remove", "Remove a Kimi Code account with its home");
  kimi_remove_cmd->add_option("id", a->kimi_remove.id, "The Kimi Code account")->required();
  table.add(kimi_remove_cmd,
            [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->kimi_remove), in.out); });
  kimi_cmd->require_subcommand(1);
}

}  // namespace

void add_account_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<AccountArgs>();
  add_accounts(app, table, a);
  add_sign_ins(app, table, a);
  add_usage_and_models(app, table, a);
  add_organizations(app, table, a);
  add_kimi(app, table, a);
}

}  // namespace lanternwick
