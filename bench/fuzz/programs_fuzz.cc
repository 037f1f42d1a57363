// libFuzzer target: what other programs print, handed to this program's readers as they get it
// (no program is run). The first byte picks the reader: the key vault's listing of its keys, the
// answer of the vault's secret run (exit status, standard output, a zero byte, error output), a
// workflow record the vault shows and the checks a hand-over makes of it, the vault's hand-over
// offer, Hermes's model configuration, the person's admission hook file and the hook's answer,
// and another machine's "--json status" with what "ssh -G" prints for it.
// Checks: a vault key read keeps to the key name's rule (its NAME alone goes into the secret
// run's script); a refusal shown from the secret run never looks like a secret; a refused read or
// hand-over is one line of at most 300 characters after its prefix, without control characters
// or anything that looks like a secret; Hermes's base address never keeps a user name, a query or
// a fragment; a hook's deferral waits at most an hour.
// Also: the vault's listing of open workflows (each listed one as it was printed, a refusal in
// the refusals' form); the tool's own answer line; what the person's login shell prints for the
// PATH capture (run as that shell; the folders kept are absolute ones it printed); and the
// kernel's table of TCP sockets, whose owner is found only on the line of the exact two ends; the
// kernel's table of locks, whose holders of a file are found each once, by ids the table holds; and
// a text in the form of the built-in agent catalog, whose full-access table holds each agent once,
// in order, every one found again by its id.
#include <algorithm>
#include <sstream>

#include "base/json/json_reader.h"
#include "base/secret_shape.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/brindlepost_tool.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/agents/hermes_model.h"
#include "core/agents/open_workflows.h"
#include "core/agents/workflow_handoff.h"
#include "core/programs/login_path.h"
#include "core/programs/program_lookup.h"
#include "core/remote/targets.h"
#include "core/sessions/admission_decision.h"
#include "core/sessions/dispatch_checks.h"
#include "platform/file_lock.h"
#include "platform/socket_owner.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr char kWorkflowId[] = "wf_0123456789abcdef";

void check_listing(std::string_view output) {
  for (const VaultKey& key : read_vault_listing(output)) {
    auto again = check_brindlepost_key_name(key.name.slot());
    if (!again.ok() || !(*again == key.name)) fuzz::fail("a listed key whose name breaks the rule", key.name.slot());
    for (const auto& date : {key.expires, key.rotated}) {
      if (date && date->size() != 10) fuzz::fail("a listed key with a date of another length", *date);
    }
    const std::string& name = key.name.name;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; })) {
      fuzz::fail("a listed key whose name would change the secret run's script", name);
    }
  }
}

// The rest of the message after `prefix`, when it begins with it.
std::optional<std::string_view> after(std::string_view message, std::string_view prefix) {
  if (!message.starts_with(prefix)) return std::nullopt;
  return message.substr(prefix.size());
}

void check_secret_run(std::string_view input) {
  if (input.empty()) return;
  const int status = input[0] & 1;
  input.remove_prefix(1);
  const size_t zero = std::min(input.find('\0'), input.size());
  const std::string_view output = input.substr(0, zero);
  const std::string_view errors = input.substr(std::min(zero + 1, input.size()));
  auto answer = read_secret_run_answer(status, output, errors);
  if (answer.ok()) {
    if (status != 0) fuzz::fail("a failed secret run read as saved");
    return;
  }
  const std::string& message = answer.message();
  if (message == kBrindlepostNotSaved) return;
  const std::string_view shown = after(message, kBrindlepostRefusedPrefix).value_or(message);
  if (looks_like_secret(shown)) fuzz::fail("a refusal of the secret run shows what looks like a secret", message);
  if (status == 0) fuzz::fail("a secret run that exited 0 read as refused", message);
}

// A refusal made by `format_handoff_refusal`: the prefix, one line, at most 300 characters, and
// nothing that looks like a secret.
void check_refusal_text(const std::string& message, std::string_view prefix) {
  std::optional<std::string_view> reason = after(message, std::string(prefix) + " ");
  if (!reason) fuzz::fail("a refusal without its prefix", message);
  if (looks_like_secret(*reason)) fuzz::fail("a refusal shows what looks like a secret", message);
  auto chars = decode_utf8(*reason);
  if (!chars || chars->size() > 300) fuzz::fail("a refusal's reason past 300 characters", message);
  for (char32_t c : *chars) {
    if (is_control_char(c)) fuzz::fail("a refusal's reason with a control character", message);
  }
}

ToolOutput tool_output(std::string_view input) {
  ToolOutput out;
  if (input.empty()) return out;
  out.success = (input[0] & 1) == 0;
  input.remove_prefix(1);
  const size_t zero = std::min(input.find('\0'), input.size());
  out.standard_output = utf8_lossy(input.substr(0, zero));
  out.standard_error = utf8_lossy(input.substr(std::min(zero + 1, input.size())));
  return out;
}

void check_workflow(std::string_view input) {
  const ToolOutput output = tool_output(input);
  auto record = read_workflow_record(output);
  if (!record.ok()) {
    if (!output.success) check_refusal_text(record.message(), workflow_message::kReadRefused);
    return;
  }
  (void)workflow_executor(*record);
  for (DispatchFamily family : {DispatchFamily::claude_code, DispatchFamily::codex}) {
    (void)handoff_waits_for_agent(*record, kWorkflowId, "handoff:0123456789abcdef", family);
  }
  (void)checkpoint_artifact_refs(*record);
  (void)board_refs_from_checkpoint(*record);
  const std::filesystem::path folder = fuzz::scratch();
  for (std::string_view provider : {"claude-code", "codex", "hermes"}) {
    auto check = check_workflow_handoff(*record, kWorkflowId, provider, "00000000-0000-4000-8000-000000000001", true,
                                        folder);
    if (check.ok() && check->workflow_id != kWorkflowId) fuzz::fail("a hand-over checked for another workflow");
  }
}

void check_handoff_offer(std::string_view input) {
  const ToolOutput output = tool_output(input);
  auto offer = read_handoff_offer(output);
  if (offer.ok() && !is_handoff_id(offer->handoff_id)) fuzz::fail("an offer read with an id of another shape");
  if (!offer.ok() && !output.success) check_refusal_text(offer.message(), workflow_message::kHandoffRefused);
}

void check_hermes(std::string_view output) {
  const json::Value config = read_hermes_model_config(output);
  const json::Value* base = config.find("base_url");
  if (!base->is_string()) return;
  const std::string& url = base->as_string();
  const size_t authority = url.find("://") + 3;
  const std::string_view host = std::string_view(url).substr(authority, url.find('/', authority) - authority);
  if (host.find('@') != std::string_view::npos || url.find_first_of("?#") != std::string::npos) {
    fuzz::fail("Hermes's base address keeps what it must drop", url);
  }
}

void check_admission(std::string_view input) {
  if (auto hook = read_admission_hook(input); hook && (hook->command.empty() || hook->command[0].front() != '/')) {
    fuzz::fail("an admission hook whose program is not absolute");
  }
  if (auto answer = read_admission_answer(input); answer && answer->retry_after_seconds > 3600) {
    fuzz::fail("an admission hook's deferral past an hour");
  }
}

void check_remote_status(std::string_view input) {
  const std::string answer(input);
  SshRunner runner = [&](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    return answer;
  };
  const json::Value probe = targets_command("build-box", RemoteTool{"lanternwick", std::nullopt}, runner);
  const bool answered = probe.find("answered")->as_bool();
  if (answered != json::read_strict(input).ok()) fuzz::fail("a status answer taken otherwise than it reads");
  (void)ssh_config_identity(input);
}

void check_open_workflows(std::string_view input) {
  const ToolOutput output = tool_output(input);
  auto listed = read_open_workflows(output);
  if (listed.ok()) {
    if (!output.success) fuzz::fail("a failed listing read as workflows");
    return;
  }
  if (!output.success) check_refusal_text(listed.message(), workflow_message::kReadRefused);
}

void check_cli_answer(std::string_view output) {
  const std::optional<json::Value> data = read_cli_answer(output);
  if (!data) return;
  const std::string line = utf8_lossy(output.substr(0, output.find('\n')));
  if (line.find("\"ok\"") == std::string::npos) fuzz::fail("an answer taken without its ok", line);
}

// The person's login shell, standing in as a script that prints the input.
void check_login_path(std::string_view input) {
  static const fs::path shell = [] {
    const fs::path made = fuzz::scratch() / "login-shell";
    fuzz::put_file(made, "#!/bin/sh\nexec cat \"$(dirname \"$0\")/login-shell-output\"\n");
    fs::permissions(made, fs::perms::owner_all);
    return made;
  }();
  // Within the pipe's buffer, so the stand-in never waits on a reader that stopped.
  input = input.substr(0, 60'000);
  fuzz::put_file(fuzz::scratch() / "login-shell-output", input);
  LoginPathSettings settings;
  settings.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "SHELL") return shell.string();
    return std::nullopt;
  };
  LoginPathCapture capture(settings);
  const std::optional<std::vector<std::string>> folders = capture.capture();
  if (!folders) return;
  if (input.find("__LW_PATH__=") == std::string_view::npos) fuzz::fail("a PATH captured without its mark");
  for (const std::string& folder : *folders) {
    if (folder.empty() || folder[0] != '/' || input.find(folder) == std::string_view::npos) {
      fuzz::fail("a captured PATH folder that is not one the shell printed as absolute", folder);
    }
  }
}

// The socket from 127.0.0.1:40000 to 127.0.0.1:8080 as the table writes it.
void check_socket_table(std::string_view input) {
  const platform::TcpEnd local{"127.0.0.1", 40000};
  const platform::TcpEnd remote{"127.0.0.1", 8080};
  std::istringstream table{std::string(input)};
  const std::optional<uint32_t> owner = platform::tcp_socket_owner_in_table(table, local, remote);
  if (owner && (input.find("0100007F:9C40") == std::string_view::npos || input.find("0100007F:1F90") == std::string_view::npos)) {
    fuzz::fail("a socket owner found on no line of the socket's two ends");
  }
}

// The holders of the file of device fe:01 and inode 4242 as /proc/locks lists them.
void check_lock_table(std::string_view input) {
  const std::vector<uint32_t> holders = platform::lock_holders_in_table(input, {.major = 0xfe, .minor = 0x01, .inode = 4242});
  for (size_t i = 0; i < holders.size(); ++i) {
    if (holders[i] == 0) fuzz::fail("a lock holder without an id");
    if (std::find(holders.begin(), holders.begin() + i, holders[i]) != holders.begin() + i) {
      fuzz::fail("a lock holder named twice", std::to_string(holders[i]));
    }
    if (input.find(std::to_string(holders[i])) == std::string_view::npos) {
      fuzz::fail("a lock holder whose id the table does not hold", std::to_string(holders[i]));
    }
  }
}

void check_catalog(std::string_view text) {
  const json::Value catalog = parse_agent_catalog(text);
  const FullAccessTable table = build_full_access_table(catalog);
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0 && !(table[i - 1].first < table[i].first)) fuzz::fail("a full-access table out of order", table[i].first);
    if (!find_catalog_agent(catalog, table[i].first)) fuzz::fail("a full-access entry of no agent", table[i].first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 13);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_listing(picked->input); break;
    case 1: check_secret_run(picked->input); break;
    case 2: check_workflow(picked->input); break;
    case 3: check_handoff_offer(picked->input); break;
    case 4: check_hermes(picked->input); break;
    case 5: check_admission(picked->input); break;
    case 6: check_remote_status(picked->input); break;
    case 7: check_open_workflows(picked->input); break;
    case 8: check_cli_answer(picked->input); break;
    case 9: check_login_path(picked->input); break;
    case 10: check_socket_table(picked->input); break;
    case 11: check_catalog(picked->input); break;
    default: check_lock_table(picked->input); break;
  }
  return 0;
}
