// The `lanternwick` command-line tool: a client of the account service's control channel, and
// with `serve` the account service itself in the foreground.
//
//   lanternwick [--data-dir DIR] [--json] [--reveal-isolated] COMMAND
//     serve                 run the account service as the store's owner until SIGTERM or SIGINT
//     op JSON | op -        run one operation (JSON text, or read from standard input)
//     status                the status answer
//     capacity              how full this computer is, with the board's room here and on overflow
//                           machines (the capacity operation, read only)
//     project list          the groups with their repository roots, accounts and shared accounts
//                           (from the snapshot operation)
//     vault use file|native choose where sign-in secrets live
//     watchdog --once       one watchdog check of the store's owner (what the watchdog job runs)
//     accounts add --provider claude|codex --kind api-key|setup-token|oauth --label=L --pool P
//                  --secret-stdin
//                           add an account whose secret is read from standard input (add)
//     accounts surrender ID [--undo] [--sender-key K]
//                           give an own account up to the machine that calls it back, or take it up
//                           again (surrender_account); with K, a seat K delegated here, which only
//                           ssh-serve serves (surrender_delegated)
//     agents list           the agent catalog (the agent_catalog operation)
//     agents connect AGENT --pool P
//                           how to connect an agent to Lanternwick (the agent_connect operation)
//     agents anthropic set NAME --key-stdin [--model M]
//                           save an Anthropic API key, read from standard input, under NAME
//     agents anthropic key NAME --to-pipe
//                           print that key and a line feed into a pipe (never onto a terminal)
//     agents key            the agents' key of the local proxy (the agent_key operation)
//     agents key --service S (--machine | --pool P) --to-pipe
//                           a saved API key and a line feed, never on a terminal (agent_key_value)
//     agents openrouter set --key-stdin [--pool P] [--model M]
//                           save an OpenRouter key read from standard input (agent_key_set)
//     shell env --shell S --dir F
//                           the terminal folder map's line for folder F (what the hook exports)
//     shell off             take the terminal hook out and keep it out (installed copy only)
//     shell init SHELL      the terminal hook's script for zsh, bash, fish or pwsh, for this tool and
//                           data folder, to load by hand: eval "$(lanternwick shell init bash)"
//     mcp [--read-only]     the MCP server of a launched agent, on standard input and output
//     session-open --launch-id L --program P
//                           attach to launch L's session as a viewer, starting its host with program P
//                           when it has none (what the attach script runs)
//     attach L [--target T] attach to launch L's hosted session as a viewer, never starting a host
//                           (what a session row's attach script runs); with T, the session hosted on
//                           machine T, through its own tool over ssh -t
//     session-host --launch-id L --program P --rows R --cols C
//                           host launch L's session: P in a terminal of its own, served to viewers
//     sessions end L        end launch L's hosted session here (the session_end operation)
//     dispatch stop --launch-id L [--if-gone] [--target M]
//                           stop the board run of launch L (on machine M over ssh when this computer has
//                           no record of it), or only clear it once it no longer runs (dispatch_stop)
//     sessions --rows [--everywhere]
//                           the sessions list here (session_rows), or with the other machines' rows
//                           asked over ssh (session_rows_everywhere)
//     ssh-serve --sender-key K --pool P
//                           the restricted entry another machine's authorized_keys line forces: serves
//                           the seat command in SSH_ORIGINAL_COMMAND for sender K and group P, once
//                           its sender's proof holds (accounts add --delegated, lease, surrender,
//                           remove; accounts lend --provider P --lease-hours H [--organization O] and
//                           accounts lend-return ID --secret-stdin), and the reads a sender makes
//                           before it delegates: machines prove, project list and org list, of group P
//     settings signer       this computer's settings signing key (the settings_signer operation)
//     settings import FILE [--signer K] [--apply] [--clone] [--under DIR]...
//                           preview a settings file (FILE may be /dev/stdin), or apply it when it is
//                           signed by K (when named); --clone clones missing GitHub repositories under
//                           the first --under folder (the settings_import operation)
//     feed set [--pool P --on B --priority N ...] [--borrower-add K ...]
//                           change the feed's settings, the machine feed's included (the feed operation)
//     inbox set --origin O --client-id C
//                           save the account inbox, its secret read from standard input (inbox_set)
//     inbox remove          forget the account inbox (inbox_remove)
//     onboard --status [--folder F] [--host claude|codex]
//                           what is still to be done before Lanternwick works here, step by step
//     forecast              the usage forecast of the accounts and groups (the forecast operation)
//     analytics [--enabled true|false]
//                           whether usage analytics are sent, or switch them (the analytics operation)
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/claude_model.h"
#include "core/store/account_store.h"
#include "base/clock.h"
#include "core/credentials/credential_storage.h"
#include "core/files/data_folder.h"
#include "core/files/shell_map_file.h"
#include "core/shell/hook_panel.h"
#include "core/shell/hook_switch.h"
#include "core/log/event_log.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/shell/hook_scripts.h"
#include "async/async_runtime.h"
#include "runtime/control/control_file.h"
#include "runtime/control/control_server.h"
#include "base/json/json_reader.h"
#include "runtime/handlers/settings_bundle.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"
#include "runtime/handlers/project_list.h"
#include "runtime/service/owner_or_here.h"
#include "runtime/service/service.h"
#include "runtime/service/ssh_serve.h"
#include "platform/child_processes.h"
#include "platform/process_facts.h"
#include "async/shutdown_signals.h"
#include "cli/mcp_server.h"
#include "cli/onboard_status.h"
#include "cli/remote_attach.h"
#include "cli/session_host.h"
#include "cli/session_open.h"

namespace lanternwick {
namespace {

constexpr char kInvalidArguments[] = "Invalid arguments. Run lanternwick --help.";
constexpr char kUnreadableOperation[] =
    "The operation could not be read. Give one operation as JSON, for example {\"operation\":\"status\"}.";
constexpr char kSecretOnStdin[] =
    "An operation that carries a secret is read from standard input only. Run lanternwick op - and give "
    "it there.";
constexpr char kVaultOwned[] =
    "Another Lanternwick owns this data folder's account store (the app or 'lanternwick serve'). Stop it, "
    "then choose the sign-in store.";
constexpr char kVaultHasAccounts[] =
    "The account store holds accounts whose sign-ins stay in the current sign-in store. Remove them "
    "first, then choose the sign-in store.";
constexpr char kKeyNotOnTerminal[] =
    "The key is written only to a pipe or a file, never to a terminal. Use it in a launch script, for example "
    "KEY=\"$(lanternwick agents key ...)\".";
constexpr char kKeyNeedsSlot[] = "Name the key: --machine, or --pool with a group id.";
constexpr char kNoHookScript[] =
    "The terminal hook cannot name this tool or the data folder: their paths must be absolute and hold no "
    "control characters.";
// Stdin larger than this cannot be one operation (the control channel takes 131072 bytes).
constexpr size_t kStdinLimit = size_t{1} << 20;
// The process ends this long after a stop signal, whatever the stop is doing.
constexpr auto kHardExitAfter = std::chrono::seconds(10);

struct Output {
  bool json = false;

  int value(const json::Value& value) const {
    std::cout << json::write_value(value) << "\n";
    return 0;
  }
  int refuse(const std::string& message) const {
    if (json) {
      json::Writer w;
      w.begin_object().key("ok").boolean(false).key("error").string(message).end_object();
      std::cout << w.text() << "\n";
    } else {
      std::cerr << message << "\n";
    }
    return 1;
  }
};

void start_event_log() {
  if (auto settings = event_log_settings()) install_event_log(std::move(*settings));
}

Result<std::filesystem::path> data_folder(const std::string& given) {
  if (given.empty()) return default_data_dir();
  LW_RETURN_IF_ERROR(check_data_dir_path(given));
  return std::filesystem::path(given);
}

int serve(AsyncRuntime& runtime, const std::filesystem::path& dir, const Output& out) {
  auto signals = listen_shutdown_signals(runtime.executor());
  if (!signals.ok()) return out.refuse(signals.message());
  auto handle = runtime.block_on(start_account_service(dir));
  if (!handle.ok()) return out.refuse(handle.message());
  std::cerr << "Lanternwick serves " << dir.string() << " on " << handle->control->address() << "\n";
  runtime.block_on(signals->next());
  std::thread([] {
    std::this_thread::sleep_for(kHardExitAfter);
    std::_Exit(75);
  }).detach();
  if (!runtime.block_on(stop_account_service(std::move(*handle)))) {
    // Work the stop abandoned may still hold a worker; joining it would outlast the budget.
    // Whatever it holds stays unsaved, and each commit of the store is whole or absent.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

// Runs `task` to its end on this thread, on a loop of its own. A client of a running owner makes
// one exchange; it needs neither the runtime's workers nor its blocking pool.
template <class T>
T run_on_this_thread(Task<T> task) {
  boost::asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) {
      thrown = failure;
    } else {
      out.emplace(std::move(value));
    }
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// Standard input up to one byte past kStdinLimit.
std::string read_stdin() {
  std::string text;
  std::istreambuf_iterator<char> begin(std::cin), end;
  while (begin != end && text.size() <= kStdinLimit) text.push_back(*begin++);
  return text;
}

bool carries_secret(const Operation& operation) {
  return operation.is<op::Add>() || operation.is<op::AddDelegated>() || operation.is<op::AnthropicKeySet>() ||
         operation.is<op::AgentKeySet>() || operation.is<op::InboxSet>();
}

Result<Operation> read_operation(const std::string& argument, bool reveal) {
  const bool from_stdin = argument == "-";
  const std::string text = from_stdin ? read_stdin() : argument;
  auto operation = parse_operation(text);
  if (!operation.ok()) return Error{kUnreadableOperation};
  if (!from_stdin && carries_secret(*operation)) return Error{kSecretOnStdin};
  if (!reveal) return operation;
  op::Revealed revealed;
  revealed.inner = std::move(*operation);
  return Operation(std::move(revealed));
}

// Asks the owner on this thread; only without an owner does the runtime start, to run the
// operation on the store here.
Result<json::Value> owner_or_here(const std::filesystem::path& dir, Operation operation) {
  ControlOutcome owner = run_on_this_thread(forward_operation_to_owner(dir, operation));
  if (owner.kind == ControlOutcome::Kind::failed) return Error{owner.failure};
  if (owner.kind != ControlOutcome::Kind::no_owner) return std::move(owner.value);
  auto runtime = AsyncRuntime::start();
  if (!runtime.ok()) return runtime.error();
  return (*runtime)->block_on(perform_operation(std::move(operation), dir));
}

int run_operation_command(const std::filesystem::path& dir, Operation operation, const Output& out,
                          bool status_lines) {
  Result<json::Value> answer = owner_or_here(dir, std::move(operation));
  if (!answer.ok()) return out.refuse(answer.message());
  if (!status_lines || out.json || !answer->is_object()) return out.value(*answer);
  for (const auto& member : answer->members()) {
    std::cout << member.key << ": " << json::write_value(member.value) << "\n";
  }
  return 0;
}

// A settings file into `settings_import`: its JSON is the operation's bundle. The running service
// takes control bodies up to its cap, so a larger file is refused here, before anything is sent,
// naming its size; without a service the operation runs here and takes a bundle of up to 1 MiB.
struct SettingsImportArgs {
  std::string file;
  std::optional<std::string> signer;
  bool apply = false;
  bool clone = false;
  std::vector<std::string> under;
};

// A file read whole, up to one byte past `limit`.
std::optional<std::string> read_whole_file(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::istreambuf_iterator<char> begin(in), end;
  while (begin != end && text.size() <= limit) text.push_back(*begin++);
  if (in.bad()) return std::nullopt;
  return text;
}

int settings_import(const std::filesystem::path& dir, const SettingsImportArgs& args, const Output& out) {
  // White space and indentation may make a file much larger than the bundle it holds.
  constexpr size_t kSettingsFileLimit = size_t{64} << 20;
  std::optional<std::string> text = read_whole_file(args.file, kSettingsFileLimit);
  if (!text) return out.refuse("The settings file could not be read: " + args.file);
  auto bundle = text->size() > kSettingsFileLimit ? Result<json::Value>(Error{kNotSettingsFile}) : json::read_strict(*text);
  if (!bundle.ok()) return out.refuse(kNotSettingsFile);
  const size_t bundle_size = json::write_value(*bundle).size();
  json::Value::Members members = {{"operation", json::Value::string("settings_import")}, {"bundle", std::move(*bundle)}};
  if (args.signer) members.push_back({"signer", json::Value::string(*args.signer)});
  if (args.apply) members.push_back({"apply", json::Value::boolean(true)});
  if (args.clone) members.push_back({"clone", json::Value::boolean(true)});
  if (!args.under.empty()) {
    json::Value::Items under;
    for (const std::string& folder : args.under) under.push_back(json::Value::string(folder));
    members.push_back({"under", json::Value::array(std::move(under))});
  }
  auto operation = parse_operation(json::write_value(json::Value::object(std::move(members))));
  if (!operation.ok()) return out.refuse(operation.message());
  if (find_control_owner(dir.string()).kind == OwnerLookup::Kind::found) {
    std::string body;
    const size_t cap = ControlServerOptions{}.body_limit;
    if (!write_operation_json(*operation, body).ok() || body.size() > cap) {
      return out.refuse(std::string(kNotSettingsFile) + " At " + std::to_string(bundle_size) +
                        " bytes it is larger than the running Lanternwick takes (" + std::to_string(cap) + " bytes).");
    }
  }
  return run_operation_command(dir, std::move(*operation), out, false);
}

// Agent keys. The agents' key and a saved API key are printed bare, for "$(...)" in a launch
// script; a saved key goes only to a pipe or a file. A key to save is read from standard input
// only, never from the arguments.
int print_agents_key(const std::filesystem::path& dir, const Output& out) {
  Result<json::Value> answer = owner_or_here(dir, Operation(op::AgentKey{}));
  if (!answer.ok()) return out.refuse(answer.message());
  if (out.json) return out.value(*answer);
  std::cout << answer->find("key")->as_string() << "\n";
  return 0;
}

// Prints a saved key and a line feed for a launch script to read from a pipe. On a terminal
// nothing is asked and nothing printed: the key would stay on the screen.
int print_key_to_pipe(const std::filesystem::path& dir, Operation request, const Output& out) {
  if (platform::standard_output_is_terminal()) return out.refuse(kKeyNotOnTerminal);
  Result<json::Value> answer = owner_or_here(dir, std::move(request));
  if (!answer.ok()) return out.refuse(answer.message());
  const json::Value* key = answer->find("key");
  if (key == nullptr || !key->is_string()) return out.refuse(kUnreadableOperation);
  std::cout << key->as_string() << "\n";
  return 0;
}

int save_key_from_stdin(const std::filesystem::path& dir, op::AgentKeySet request, const Output& out) {
  request.key = read_stdin();
  request.by = op::Requester::cli;
  return run_operation_command(dir, Operation(std::move(request)), out, false);
}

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
  return run_operation_command(dir, Operation(std::move(request)), out, false);
}

int vault_use(const std::filesystem::path& dir, const std::string& kind, const Output& out) {
  OwnerLookup owner = find_control_owner(dir.string());
  if (owner.kind == OwnerLookup::Kind::found) return out.refuse(kVaultOwned);
  if (owner.kind == OwnerLookup::Kind::failed) return out.refuse(owner.failure);
  // Holding the store while the choice is written keeps an owner from starting meanwhile.
  auto store = open_account_store(dir, std::make_shared<MemoryCredentialStorage>());
  if (!store.ok()) return out.refuse(store.code() == kAnotherOwnerCode ? kVaultOwned : store.message());
  auto snapshot = read_store(**store);
  if (!snapshot.ok()) return out.refuse(snapshot.message());
  if (!(*snapshot)->accounts.empty()) return out.refuse(kVaultHasAccounts);
  json::Writer w;
  w.begin_object().key("kind").string(kind).key("since").integer(system_clock().unix_now_secs()).end_object();
  if (auto written = write_private_file((dir / "vault.json").string(), w.text()); !written.ok()) {
    return out.refuse(written.message());
  }
  std::cout << w.text() << "\n";
  return 0;
}

// Looks at the owner from outside, on this thread: the check talks to the owner only through its
// hello, and needs no store of its own.
int watchdog_once(const std::filesystem::path& dir, const Output& out) {
  const int64_t now = system_clock().unix_now_secs();
  return out.value(run_on_this_thread(run_watchdog_check(dir, now)));
}

// The hook runs this at every change of folder: one line "pool<TAB>context<TAB>claude home<TAB>codex
// home", or nothing and exit status 1 when no usable row of the map holds the folder.
int print_shell_env(const std::filesystem::path& dir, const std::string& folder, const Output& out) {
  const std::optional<std::string> line = shell_env_line(dir, folder);
  if (!line) return 1;
  if (!out.json) {
    std::cout << *line << "\n";
    return 0;
  }
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t tab = line->find('\t', start);
    fields.push_back(line->substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  const auto home = [](const std::string& text) { return text == "-" ? json::Value::null() : json::Value::string(text); };
  return out.value(json::Value::object({{"pool", json::Value::string(fields[0])},
                                        {"context", json::Value::string(fields[1])},
                                        {"claude", home(fields[2])},
                                        {"codex", home(fields[3])}}));
}

// The person's "off" for the terminal hook, from the tool of an installed copy: the choice is
// stored, the blocks are taken out, and the hook status is printed.
int shell_off(const std::filesystem::path& dir, const Output& out) {
  const std::optional<ShellHookContext> context = installed_shell_hook_context(dir);
  if (!context) return out.refuse(kOnlyInstalledApp);
  auto switched = switch_shell_hook(dir, *context, false);
  if (!switched.ok()) return out.refuse(switched.message());
  return out.value(shell_status_json(dir.string()));
}

// The hook script the installer would place, printed for a shell to load by hand. It runs this
// very tool, as found from the running process, with this data folder.
int print_shell_init(const std::filesystem::path& dir, const std::string& shell_name, const Output& out) {
  std::optional<HookShell> shell = hook_shell_from_name(shell_name);
  std::optional<std::filesystem::path> cli = platform::running_executable();
  if (!shell || !cli) return out.refuse(kNoHookScript);
  std::optional<std::string> script = render_hook_script(*shell, cli->string(), dir.string());
  if (!script) return out.refuse(kNoHookScript);
  if (!out.json) {
    std::cout << *script;
    return 0;
  }
  json::Writer w;
  w.begin_object().key("shell").string(shell_name).key("script").string(*script).end_object();
  std::cout << w.text() << "\n";
  return 0;
}

int run(int argc, char** argv) {
  CLI::App app{"Lanternwick: accounts and sign-ins of AI coding agents.", "lanternwick"};
  std::string data_dir_text, operation_text, vault_kind;
  bool json_output = false, reveal = false;
  app.add_option("--data-dir", data_dir_text, "Absolute path of the data folder");
  app.add_flag("--json", json_output, "Answer as JSON, refusals as {\"ok\":false,\"error\":...}");
  app.add_flag("--reveal-isolated", reveal, "Show the names of isolated organizations");
  app.fallthrough();  // the global options may also follow the command (set before the commands)
  auto* serve_cmd = app.add_subcommand("serve", "Run the account service in the foreground");
  auto* op_cmd = app.add_subcommand("op", "Run one operation given as JSON ('-' reads standard input)");
  op_cmd->add_option("operation", operation_text, "The operation's JSON text, or -")->required();
  auto* status_cmd = app.add_subcommand("status", "Where the account service runs and how it is reached");
  auto* vault_cmd = app.add_subcommand("vault", "The sign-in store");
  auto* use_cmd = vault_cmd->add_subcommand("use", "Choose the sign-in store while no account exists");
  use_cmd->add_option("kind", vault_kind, "file or native")->required()->check(CLI::IsMember({"file", "native"}));
  vault_cmd->require_subcommand(1);
  auto* watchdog_cmd = app.add_subcommand("watchdog", "The watchdog of the account service");
  bool once = false;
  watchdog_cmd->add_flag("--once", once, "Check the store's owner once and record the findings")->required();
  auto* accounts_cmd = app.add_subcommand("accounts", "The accounts of the store");
  auto* accounts_add_cmd =
      accounts_cmd->add_subcommand("add", "Add an account whose secret is read from standard input");
  op::Add account_add;
  std::string add_provider, add_kind;
  bool secret_stdin = false;
  accounts_add_cmd->add_option("--provider", add_provider, "claude or codex")
      ->required()
      ->check(CLI::IsMember({"claude", "codex"}));
  accounts_add_cmd->add_option("--kind", add_kind, "api-key, setup-token or oauth (the sign-in's JSON)")
      ->required()
      ->check(CLI::IsMember({"api-key", "setup-token", "oauth"}));
  accounts_add_cmd->add_option("--label", account_add.label, "The account's name")->required();
  accounts_add_cmd->add_option("--pool", account_add.pool, "The group that receives the account")->required();
  accounts_add_cmd->add_flag("--secret-stdin", secret_stdin, "Read the secret from standard input")->required();
  bool add_delegated = false;
  std::string add_sender_key, send_pool, send_program, send_data_dir;
  uint32_t send_lease_hours = 0;
  uint32_t add_lease_hours = 0;
  accounts_add_cmd->add_flag("--delegated", add_delegated,
                             "Save a seat another machine delegates (only through the restricted entry)");
  auto* add_sender_key_opt =
      accounts_add_cmd->add_option("--sender-key", add_sender_key, "The delegating machine's key");
  auto* add_lease_opt = accounts_add_cmd->add_option("--lease-hours", add_lease_hours, "The seat's lease in hours");
  auto* accounts_remove_cmd = accounts_cmd->add_subcommand("remove", "Remove an account and its sign-in");
  std::string remove_id, remove_sender_key;
  accounts_remove_cmd->add_option("id", remove_id, "The account's id")->required();
  auto* remove_sender_key_opt = accounts_remove_cmd->add_option(
      "--sender-key", remove_sender_key, "Remove a delegated seat as the machine of this key");
  auto* accounts_send_cmd =
      accounts_cmd->add_subcommand("send", "Send an account's sign-in to another machine over ssh (send_account)");
  op::SendAccount account_send;
  accounts_send_cmd->add_option("id", account_send.id, "The account's id")->required();
  accounts_send_cmd->add_option("--to", account_send.to, "The other machine as ssh knows it")->required();
  auto* send_pool_opt = accounts_send_cmd->add_option("--pool", send_pool, "The group there (default: default)");
  accounts_send_cmd->add_flag("--delegate", account_send.delegate, "Lend it as a seat of that group for a lease");
  auto* send_lease_opt = accounts_send_cmd->add_option("--lease-hours", send_lease_hours, "The seat's lease in hours");
  auto* send_program_opt = accounts_send_cmd->add_option("--program", send_program, "The tool's path there");
  auto* send_data_dir_opt = accounts_send_cmd->add_option("--remote-data-dir", send_data_dir, "The data folder there");
  auto* accounts_recall_cmd =
      accounts_cmd->add_subcommand("recall", "Call an account back from another machine (recall_account)");
  op::RecallAccount account_recall;
  std::string recall_from, recall_remote_id, recall_program, recall_data_dir, recall_pool;
  accounts_recall_cmd->add_option("id", account_recall.id, "The account's id")->required();
  auto* recall_from_opt = accounts_recall_cmd->add_option("--from", recall_from, "The machine it lives on");
  auto* recall_remote_opt = accounts_recall_cmd->add_option("--remote-id", recall_remote_id, "Its id there");
  auto* recall_pool_opt = accounts_recall_cmd->add_option("--pool", recall_pool, "The group here it joins");
  auto* recall_program_opt = accounts_recall_cmd->add_option("--program", recall_program, "The tool's path there");
  auto* recall_data_dir_opt =
      accounts_recall_cmd->add_option("--remote-data-dir", recall_data_dir, "The data folder there");
  auto* usage_cmd = app.add_subcommand("usage", "Check an account's usage at its provider now");
  op::Usage usage_request;
  usage_cmd->add_option("id", usage_request.id, "The account's id")->required();
  auto* claude_model_cmd = app.add_subcommand("claude-model", "The Claude model this computer's sessions run");
  auto* claude_model_set_cmd = claude_model_cmd->add_subcommand("set", "Record the Claude model");
  std::string claude_model_name;
  bool claude_model_if_unset = false;
  claude_model_set_cmd->add_option("model", claude_model_name, "The model's name, for example opus")->required();
  claude_model_set_cmd->add_flag("--if-unset", claude_model_if_unset, "Keep a model already recorded");
  claude_model_cmd->require_subcommand(1);
  auto* accounts_list_cmd = accounts_cmd->add_subcommand("list", "The store's accounts, as the snapshot gives them");
  auto* accounts_surrender_cmd = accounts_cmd->add_subcommand(
      "surrender", "Give an account up to the machine that calls it back (a seat: only through ssh-serve)");
  std::string surrender_id, surrender_sender;
  bool surrender_undo = false;
  accounts_surrender_cmd->add_option("id", surrender_id, "The account")->required();
  accounts_surrender_cmd->add_flag("--undo", surrender_undo, "Take the account up here again");
  auto* surrender_sender_opt = accounts_surrender_cmd->add_option(
      "--sender-key", surrender_sender, "The key of the machine that delegated the seat");
  accounts_cmd->require_subcommand(1);
  auto* project_cmd = app.add_subcommand("project", "The groups of the store");
  auto* project_list_cmd = project_cmd->add_subcommand(
      "list", "The store's groups with their repository roots, accounts and shared accounts");
  auto* capacity_cmd = app.add_subcommand("capacity", "How full this computer is (the capacity operation)");
  project_cmd->require_subcommand(1);
  auto* org_cmd = app.add_subcommand("org", "Organizations");
  auto* org_list_cmd = org_cmd->add_subcommand("list", "The organizations, the accounts' organizations and the hub connection");
  auto* org_add_cmd = org_cmd->add_subcommand("add", "Make an organization");
  op::OrganizationAdd org_add;
  org_add_cmd->add_option("name", org_add.name, "The organization's name")->required();
  org_add_cmd->add_option("--domain", org_add.domains, "An e-mail domain of the organization (repeatable)");
  auto* org_assign_cmd = org_cmd->add_subcommand("assign", "Choose the organizations an account works for");
  op::OrganizationAssign org_assign;
  std::vector<std::string> org_assign_names;
  org_assign_cmd->add_option("account", org_assign.account, "The account's id")->required();
  org_assign_cmd->add_option("organizations", org_assign_names, "Organization names or ids, or personal")->required();
  org_cmd->require_subcommand(1);
  auto* kimi_cmd = app.add_subcommand("kimi", "Kimi Code accounts");
  auto* kimi_receive_cmd =
      kimi_cmd->add_subcommand("receive", "Take in a moved Kimi Code sign-in read from standard input");
  auto* kimi_surrender_cmd = kimi_cmd->add_subcommand("surrender", "Give a Kimi Code sign-in back to its caller");
  op::KimiSurrender kimi_surrender;
  kimi_surrender_cmd->add_option("id", kimi_surrender.id, "The Kimi Code account")->required();
  kimi_surrender_cmd->add_flag("--undo", kimi_surrender.undo, "Take the account back into use here");
  auto* kimi_remove_cmd = kimi_cmd->add_subcommand("remove", "Remove a Kimi Code account with its home");
  op::KimiRemove kimi_remove;
  kimi_remove_cmd->add_option("id", kimi_remove.id, "The Kimi Code account")->required();
  kimi_cmd->require_subcommand(1);
  auto* agents_cmd = app.add_subcommand("agents", "The agent tools Lanternwick knows");
  auto* agents_list_cmd = agents_cmd->add_subcommand("list", "The agent catalog: every agent tool and how it connects");
  auto* agents_connect_cmd =
      agents_cmd->add_subcommand("connect", "What to paste or run to connect an agent to Lanternwick and a group");
  op::AgentConnect connect;
  agents_connect_cmd->add_option("agent", connect.agent, "The agent's catalog id (lanternwick agents list)")->required();
  agents_connect_cmd->add_option("--pool", connect.pool, "The group whose proxy route the agent uses")->required();
  auto* anthropic_cmd = agents_cmd->add_subcommand("anthropic", "Anthropic API keys saved under names of your own");
  auto* anthropic_set_cmd =
      anthropic_cmd->add_subcommand("set", "Save an Anthropic API key, read from standard input, under a name");
  op::AnthropicKeySet anthropic_set;
  bool key_stdin = false;
  anthropic_set_cmd->add_option("name", anthropic_set.name, "The key's name, such as team-a")->required();
  anthropic_set_cmd->add_flag("--key-stdin", key_stdin, "Read the key from standard input")->required();
  anthropic_set_cmd->add_option("--model", anthropic_set.model, "The Anthropic model to use with this key");
  auto* anthropic_key_cmd =
      anthropic_cmd->add_subcommand("key", "Print a saved key and a line feed into a pipe, never onto a terminal");
  op::AnthropicKeyValue anthropic_value;
  bool to_pipe = false;
  anthropic_key_cmd->add_option("name", anthropic_value.name, "The key's name")->required();
  anthropic_key_cmd->add_flag("--to-pipe", to_pipe, "Print the key into a pipe")->required();
  anthropic_cmd->require_subcommand(1);
  auto* agents_key_cmd =
      agents_cmd->add_subcommand("key", "The agents' key of the local proxy, or with --service a saved API key");
  std::string key_service, key_pool;
  bool key_machine = false, key_to_pipe = false;
  auto* key_service_opt = agents_key_cmd->add_option("--service", key_service, "openrouter or zai: that saved key");
  auto* key_machine_opt = agents_key_cmd->add_flag("--machine", key_machine, "The key of folders without a group key");
  auto* key_pool_opt = agents_key_cmd->add_option("--pool", key_pool, "The key of this group");
  auto* key_pipe_opt = agents_key_cmd->add_flag("--to-pipe", key_to_pipe, "Write the saved key to a pipe or a file");
  key_machine_opt->excludes(key_pool_opt)->needs(key_service_opt);
  key_pool_opt->needs(key_service_opt);
  key_service_opt->needs(key_pipe_opt);
  key_pipe_opt->needs(key_service_opt);
  auto* openrouter_cmd = agents_cmd->add_subcommand("openrouter", "The OpenRouter keys agents run on");
  auto* openrouter_set_cmd = openrouter_cmd->add_subcommand("set", "Save an OpenRouter key read from standard input");
  std::string openrouter_pool, openrouter_model;
  openrouter_set_cmd->add_flag("--key-stdin", key_stdin, "Read the key from standard input")->required();
  auto* openrouter_pool_opt =
      openrouter_set_cmd->add_option("--pool", openrouter_pool, "The group of the key (none: every other folder)");
  auto* openrouter_model_opt =
      openrouter_set_cmd->add_option("--model", openrouter_model, "The key's default model, such as moonshotai/kimi-k2");
  openrouter_cmd->require_subcommand(1);
  agents_cmd->require_subcommand(1);
  auto* shell_cmd = app.add_subcommand("shell", "The terminal hook");
  auto* shell_env_cmd = shell_cmd->add_subcommand("env", "The group and agent homes of a folder's terminals");
  std::string env_shell, env_folder;
  shell_env_cmd->add_option("--shell", env_shell, "zsh, bash, fish or pwsh")
      ->required()
      ->check(CLI::IsMember({"zsh", "bash", "fish", "pwsh"}));
  shell_env_cmd->add_option("--dir", env_folder, "The terminal's folder")->required();
  auto* shell_off_cmd = shell_cmd->add_subcommand("off", "Take the terminal hook out and keep it out");
  auto* shell_init_cmd =
      shell_cmd->add_subcommand("init", "Print the terminal hook's script, for eval \"$(lanternwick shell init bash)\"");
  std::string init_shell;
  shell_init_cmd->add_option("shell", init_shell, "zsh, bash, fish or pwsh")
      ->required()
      ->check(CLI::IsMember({"zsh", "bash", "fish", "pwsh"}));
  shell_cmd->require_subcommand(1);
  auto* launch_cmd = app.add_subcommand("launch", "Start an agent session of an account in a folder");
  op::Launch launch;
  auto* launch_id_opt = launch_cmd->add_option("id", launch.id, "The account's id (or --provider)");
  std::string launch_provider, launch_by;
  auto* launch_provider_opt =
      launch_cmd
          ->add_option("--provider", launch_provider, "Launch the account the folder's group would use: claude or codex")
          ->check(CLI::IsMember({"claude", "codex"}));
  launch_cmd->add_option("--by", launch_by, "Who asked for the launch: orvane-dispatch (a board run)")
      ->check(CLI::IsMember({"orvane-dispatch"}));
  launch_cmd->add_option("--mode", launch.mode, "managed (through the group's route) or isolated")->required();
  launch_cmd->add_option("--working-directory", launch.working_directory, "The folder the agent works in")->required();
  launch_cmd->add_flag("--in-place", launch.in_place, "Print the session's script instead of opening a terminal");
  launch_cmd->add_flag("--headless", launch.headless, "Nobody watches this session");
  launch_cmd->add_option("--as-holder", launch.as_holder, "The agent the account is given to");
  launch_cmd->add_option("args", launch.args, "The agent's own arguments (after --; in place only)");
  auto* mcp_cmd = app.add_subcommand("mcp", "The MCP server of a launched agent, on standard input and output");
  // A read-only server offers only tools that change nothing; with no tools yet both offer none.
  bool mcp_read_only = false;
  mcp_cmd->add_flag("--read-only", mcp_read_only, "Offer only tools that change nothing");
  auto* session_open_cmd =
      app.add_subcommand("session-open", "Attach to a launch's session, starting its host when it has none");
  std::string open_launch_id, open_program;
  session_open_cmd->add_option("--launch-id", open_launch_id, "The launch's id")->required();
  session_open_cmd->add_option("--program", open_program, "The absolute path of the program to run")->required();
  auto* attach_cmd = app.add_subcommand("attach", "Attach to a launch's hosted session as a viewer");
  std::string attach_launch_id;
  std::string attach_target;
  attach_cmd->add_option("launch", attach_launch_id, "The launch's id")->required();
  auto* attach_target_opt = attach_cmd->add_option("--target", attach_target, "The other machine, as ssh knows it, where the session runs");
  auto* session_host_cmd =
      app.add_subcommand("session-host", "Host a launch's session: its program in a terminal, served to viewers");
  SessionHostOptions host_options;
  session_host_cmd->add_option("--launch-id", host_options.launch_id, "The launch's id")->required();
  session_host_cmd->add_option("--program", host_options.program, "The absolute path of the program to run")
      ->required();
  session_host_cmd->add_option("--rows", host_options.rows, "The terminal's rows")->check(CLI::Range(1, 1000));
  session_host_cmd->add_option("--cols", host_options.cols, "The terminal's columns")->check(CLI::Range(1, 1000));
  auto* sessions_cmd = app.add_subcommand("sessions", "Agent sessions on this computer");
  auto* sessions_end_cmd = sessions_cmd->add_subcommand("end", "End a launch's hosted session here");
  op::SessionEnd session_end;
  sessions_end_cmd->add_option("launch", session_end.launch_id, "The launch's id")->required();
  auto* dispatch_cmd = app.add_subcommand("dispatch", "Board sessions dispatched to this computer");
  auto* dispatch_stop_cmd = dispatch_cmd->add_subcommand(
      "stop", "Stop a dispatched board run here, or with --if-gone only clear one that no longer runs");
  op::DispatchStop dispatch_stop;
  dispatch_stop_cmd->add_option("--launch-id", dispatch_stop.launch_id, "The run's launch id")->required();
  dispatch_stop_cmd->add_flag("--if-gone", dispatch_stop.if_gone, "Only clear the run's records when it no longer runs");
  dispatch_stop_cmd->add_option("--target", dispatch_stop.target,
                                "The other machine, as ssh knows it, where a run this computer has no record of runs");
  dispatch_cmd->require_subcommand(1);
  auto* sessions_continue_cmd =
      sessions_cmd->add_subcommand("continue", "Continue an ended Claude Code session as itself in a new terminal window");
  op::SessionContinue session_continue;
  sessions_continue_cmd->add_option("session", session_continue.session_id, "The agent's session id")->required();
  auto* sessions_restart_cmd = sessions_cmd->add_subcommand("restart", "Restart waves of running Claude Code sessions");
  auto* sessions_restart_plan_cmd = sessions_restart_cmd->add_subcommand(
      "plan", "The sessions a restart wave would end at the end of their turn and resume, those it leaves out, "
              "and the plan's digest");
  uint32_t restart_caller_pid = 0;
  auto* restart_caller_opt = sessions_restart_plan_cmd->add_option(
      "--caller-pid", restart_caller_pid, "A process of the asking session, so that its own session is recognised");
  sessions_restart_cmd->require_subcommand(1);
  bool sessions_rows = false, sessions_everywhere = false;
  auto* sessions_rows_opt = sessions_cmd->add_flag("--rows", sessions_rows, "The sessions list of this computer");
  sessions_cmd->add_flag("--everywhere", sessions_everywhere, "With --rows: the other machines' rows too, asked over ssh")
      ->needs(sessions_rows_opt);
  sessions_cmd->require_subcommand(0, 1);
  auto* parking_cmd = app.add_subcommand(
      "parking", "Idle sessions parked and woken: the settings and parked sessions, a parking pass, or a wake");
  bool parking_on = false, parking_run = false, parking_dry_run = false;
  uint32_t parking_idle = 0;
  std::vector<std::string> parking_folders;
  std::string parking_wake, parking_wake_folder;
  auto* parking_on_opt = parking_cmd->add_option("--on", parking_on, "Park idle sessions by themselves: true or false");
  auto* parking_idle_opt =
      parking_cmd->add_option("--idle-minutes", parking_idle, "Idle minutes before a session may be parked (15 to 1440)");
  auto* parking_folders_opt =
      parking_cmd->add_option("--protect-folder", parking_folders, "A folder whose sessions are never parked (repeat; replaces the list)");
  parking_cmd->add_flag("--run", parking_run, "Park idle sessions now");
  parking_cmd->add_flag("--dry-run", parking_dry_run, "Show what a parking pass would do, stopping nothing");
  auto* parking_wake_opt = parking_cmd->add_option("--wake", parking_wake, "Wake this parked session");
  auto* parking_wake_folder_opt =
      parking_cmd->add_option("--wake-folder", parking_wake_folder, "Wake the session parked last in this folder");
  auto* duty_cmd = app.add_subcommand(
      "duty", "The duty officer: its limits and what it would do now, a pass or a dry run of one");
  bool duty_on = false, duty_run = false, duty_dry_run = false;
  uint32_t duty_stuck = 0, duty_waiting = 0, duty_idle = 0, duty_max_age = 0;
  auto* duty_on_opt = duty_cmd->add_option("--on", duty_on, "Restart and close sessions by itself: true or false");
  auto* duty_stuck_opt = duty_cmd->add_option("--stuck-minutes", duty_stuck, "Minutes busy without progress before a restart (10 to 1440)");
  auto* duty_waiting_opt = duty_cmd->add_option("--waiting-minutes", duty_waiting, "The waiting limit in minutes (10 to 1440)");
  auto* duty_idle_opt = duty_cmd->add_option("--idle-minutes", duty_idle, "Idle minutes before a close (10 to 1440)");
  auto* duty_max_age_opt = duty_cmd->add_option("--max-age-hours", duty_max_age, "The maximum age of a session in hours (1 to 72)");
  duty_cmd->add_flag("--run", duty_run, "Run a duty officer pass now");
  duty_cmd->add_flag("--dry-run", duty_dry_run, "Show what a pass would do, stopping nothing");
  auto* close_copy_cmd =
      app.add_subcommand("session-close-copy", "Close one copy of a session that runs in two processes");
  op::SessionCloseCopy close_copy;
  close_copy_cmd->add_option("session", close_copy.session_id, "The session id")->required();
  uint32_t close_copy_pid = 0;
  auto* close_copy_pid_opt = close_copy_cmd->add_option("--pid", close_copy_pid, "The copy to close; without it the quiet one");
  auto* analytics_cmd = app.add_subcommand("analytics", "Usage analytics: whether they are sent, or switch them on or off");
  bool analytics_enabled = false;
  auto* analytics_enabled_opt =
      analytics_cmd->add_option("--enabled", analytics_enabled, "Send usage analytics: true or false");
  auto* ssh_serve_cmd = app.add_subcommand("ssh-serve", "The restricted entry for another machine's delegated seats");
  ServeRequest served;
  ssh_serve_cmd->add_option("--sender-key", served.sender_key, "The sending machine's key")->required();
  ssh_serve_cmd->add_option("--pool", served.pool, "The one group served")->required();
  auto* machines_cmd = app.add_subcommand("machines", "The other machines' keys this computer trusts");
  auto* machines_trust_cmd = machines_cmd->add_subcommand("trust", "Trust a machine's key (from lanternwick settings signer there)");
  op::MachineTrust machine_trust;
  machines_trust_cmd->add_option("machine", machine_trust.machine, "The machine as ssh knows it")->required();
  machines_trust_cmd->add_option("key", machine_trust.key, "The key that machine printed")->required();
  auto* machines_prove_cmd = machines_cmd->add_subcommand("prove", "Sign another machine's proof challenge");
  op::MachineProve machine_prove;
  machines_prove_cmd->add_option("--nonce", machine_prove.nonce, "The challenge: 64 hexadecimal characters")->required();
  machines_cmd->require_subcommand(1);
  auto* settings_cmd = app.add_subcommand("settings", "This computer's settings");
  auto* settings_signer_cmd = settings_cmd->add_subcommand("signer", "The settings signing key's public half");
  auto* settings_import_cmd = settings_cmd->add_subcommand("import", "Preview or apply a settings file");
  SettingsImportArgs settings_import_args;
  settings_import_cmd->add_option("file", settings_import_args.file, "The settings file, or /dev/stdin")->required();
  settings_import_cmd->add_option("--signer", settings_import_args.signer,
                                  "Apply only when this key (lanternwick settings signer there) signed it");
  settings_import_cmd->add_flag("--apply", settings_import_args.apply, "Apply the settings, not only preview them");
  settings_import_cmd->add_flag("--clone", settings_import_args.clone,
                                "Clone missing GitHub repositories under the first --under folder");
  settings_import_cmd->add_option("--under", settings_import_args.under,
                                  "A folder to look for the repositories in (repeatable)");
  settings_cmd->require_subcommand(1);
  auto* feed_cmd = app.add_subcommand("feed", "The feed of personal accounts to the groups that run short");
  auto* feed_set_cmd = feed_cmd->add_subcommand("set", "Change the feed's settings (the feed operation)");
  op::Feed feed;
  op::Layers feed_layers;
  op::Change feed_machines;
  std::string feed_pool;
  bool feed_on = false, feed_machines_on = false;
  uint32_t feed_priority = 0, feed_ready = 0, feed_lookahead = 0, feed_grace = 0, feed_runway = 0, feed_lease = 0;
  std::vector<std::string> feed_machine_priority, feed_organizations;
  auto* feed_pool_opt = feed_set_cmd->add_option("--pool", feed_pool, "The group whose feed changes");
  auto* feed_on_opt = feed_set_cmd->add_option("--on", feed_on, "Feed that group from the default group: true or false");
  auto* feed_priority_opt = feed_set_cmd->add_option("--priority", feed_priority, "The group's priority, 1 (highest) to 99");
  auto* feed_ready_opt = feed_set_cmd->add_option("--ready", feed_ready, "Ready accounts the feed keeps, 1 to 10");
  auto* feed_lookahead_opt = feed_set_cmd->add_option("--lookahead-minutes", feed_lookahead, "How far ahead it looks, 0 to 720");
  auto* feed_grace_opt = feed_set_cmd->add_option("--grace-minutes", feed_grace, "The coverage grace, 1 to 240");
  auto* feed_runway_opt = feed_set_cmd->add_option("--runway-minutes", feed_runway, "The runway, 0 to 720");
  feed_set_cmd->add_option("--critical-add", feed.critical_add, "Groups to make critical");
  feed_set_cmd->add_option("--critical-remove", feed.critical_remove, "Groups no longer critical");
  feed_set_cmd->add_option("--track-add", feed_layers.track_add, "Groups to make critical tracks");
  feed_set_cmd->add_option("--track-remove", feed_layers.track_remove, "Groups no longer critical tracks");
  feed_set_cmd->add_option("--never-move-add", feed_layers.never_move_add, "Accounts the feed never moves");
  feed_set_cmd->add_option("--never-move-remove", feed_layers.never_move_remove, "Accounts the feed may move again");
  feed_set_cmd->add_option("--personal-serves-add", feed_layers.personal_serves_add, "Organizations personal accounts may serve");
  feed_set_cmd->add_option("--personal-serves-remove", feed_layers.personal_serves_remove, "Organizations they no longer serve");
  auto* feed_machines_on_opt = feed_set_cmd->add_option("--machine-feed-on", feed_machines_on, "Feed other machines: true or false");
  feed_set_cmd->add_option("--machine-add", feed_machines.machine_add, "Machines the feed serves");
  feed_set_cmd->add_option("--machine-remove", feed_machines.machine_remove, "Machines it no longer serves");
  feed_set_cmd->add_option("--never-add", feed_machines.never_add, "Machines never served");
  feed_set_cmd->add_option("--never-remove", feed_machines.never_remove, "Machines taken off the never list");
  auto* feed_machine_priority_opt = feed_set_cmd->add_option("--machine-priority", feed_machine_priority, "Machines in priority order");
  feed_set_cmd->add_option("--organization", feed_organizations, "NAME=ORGANIZATION for a machine or group; an empty id removes it");
  auto* feed_lease_opt = feed_set_cmd->add_option("--lease-hours", feed_lease, "The machine lease, 1 to 72 hours");
  feed_set_cmd->add_option("--borrower-add", feed_machines.borrower_add, "Keys of machines that may borrow");
  feed_set_cmd->add_option("--borrower-remove", feed_machines.borrower_remove, "Keys of machines that may no longer borrow");
  feed_cmd->require_subcommand(1);
  auto* inbox_cmd = app.add_subcommand("inbox", "The account inbox: the remote mail service whose mailboxes are checked");
  auto* inbox_set_cmd = inbox_cmd->add_subcommand("set", "Save the inbox's origin and gateway client id; the secret is read from standard input");
  op::InboxSet inbox_set;
  inbox_set_cmd->add_option("--origin", inbox_set.origin, "https://host[:port]")->required();
  inbox_set_cmd->add_option("--client-id", inbox_set.client_id, "The access gateway's client id")->required();
  auto* inbox_remove_cmd = inbox_cmd->add_subcommand("remove", "Forget the inbox and delete its secret");
  inbox_cmd->require_subcommand(1);
  auto* onboard_cmd = app.add_subcommand("onboard", "What is still to be done before Lanternwick works here");
  bool onboard_status_flag = false;
  std::string onboard_host;
  OnboardStatusRequest onboard_request;
  onboard_cmd->add_flag("--status", onboard_status_flag, "Answer the onboarding steps")->required();
  onboard_cmd->add_option("--folder", onboard_request.folder, "The absolute folder the agent works in");
  onboard_cmd->add_option("--host", onboard_host, "The coding agent that asks: claude or codex")
      ->check(CLI::IsMember({"claude", "codex"}));
  auto* handovers_cmd = app.add_subcommand("handovers", "Open hand-overs: continued sessions offered to a console");
  auto* handovers_set_cmd = handovers_cmd->add_subcommand("set", "Turn open hand-overs on or off");
  std::string handovers_word;
  handovers_set_cmd->add_option("state", handovers_word, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  handovers_cmd->require_subcommand(1);
  auto* forecast_cmd =
      app.add_subcommand("forecast", "How much usage room each account and group has left, and when it runs out");
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError&) {
    return Output{json_output}.refuse(kInvalidArguments);
  }
  const Output out{json_output};
  if (mcp_cmd->parsed()) {
    serve_mcp(std::cin, std::cout);
    return 0;
  }
  auto dir = data_folder(data_dir_text);
  if (!dir.ok()) return out.refuse(dir.message());
  if (session_open_cmd->parsed()) {
    Result<int> opened = open_session(*dir, open_launch_id, open_program);
    return opened.ok() ? *opened : out.refuse(opened.message());
  }
  if (attach_cmd->parsed()) {
    if (attach_target_opt->count() > 0) {
      return out.refuse(attach_session_there(*dir, attach_launch_id, attach_target).message());
    }
    Result<int> attached = attach_session(*dir, attach_launch_id);
    return attached.ok() ? *attached : out.refuse(attached.message());
  }
  if (session_host_cmd->parsed()) {
    // The socket is named from the data folder's text as given, so the service and the host agree.
    host_options.data_folder = dir->string();
    Status hosted = run_session_host(host_options);
    return hosted.ok() ? 0 : out.refuse(hosted.message());
  }
  if (shell_env_cmd->parsed()) return print_shell_env(*dir, env_folder, out);
  start_event_log();
  if (use_cmd->parsed()) return vault_use(*dir, vault_kind, out);
  if (watchdog_cmd->parsed()) return watchdog_once(*dir, out);
  if (shell_off_cmd->parsed()) return shell_off(*dir, out);
  if (shell_init_cmd->parsed()) return print_shell_init(*dir, init_shell, out);

  if (serve_cmd->parsed()) {
    auto runtime = AsyncRuntime::start();
    if (!runtime.ok()) return out.refuse(runtime.message());
    return serve(**runtime, *dir, out);
  }
  if (status_cmd->parsed()) {
    Operation status{op::Status{}};
    if (reveal) {
      op::Revealed revealed;
      revealed.inner = std::move(status);
      status = Operation(std::move(revealed));
    }
    return run_operation_command(*dir, std::move(status), out, true);
  }
  if (accounts_add_cmd->parsed() && add_delegated) {
    if (add_kind != "oauth" || add_sender_key_opt->count() == 0 || add_lease_opt->count() == 0) {
      return out.refuse(kInvalidArguments);
    }
    op::AddDelegated seat;
    seat.label = account_add.label;
    seat.provider = add_provider == "codex" ? Provider::codex : Provider::claude;
    seat.pool = account_add.pool;
    seat.secret = read_stdin();
    seat.sender_key = add_sender_key;
    seat.lease_hours = add_lease_hours;
    return run_operation_command(*dir, Operation(std::move(seat)), out, false);
  }
  if (accounts_add_cmd->parsed()) {
    if (add_sender_key_opt->count() > 0 || add_lease_opt->count() > 0) return out.refuse(kInvalidArguments);
    return add_account_from_stdin(*dir, std::move(account_add), add_provider, add_kind, out);
  }
  if (accounts_remove_cmd->parsed() && remove_sender_key_opt->count() > 0) {
    op::RemoveDelegated removal;
    removal.id = remove_id;
    removal.sender_key = remove_sender_key;
    return run_operation_command(*dir, Operation(std::move(removal)), out, false);
  }
  if (accounts_remove_cmd->parsed()) {
    return run_operation_command(*dir, Operation(op::Remove{remove_id}), out, false);
  }
  if (usage_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(usage_request)), out, false);
  if (accounts_send_cmd->parsed()) {
    if (send_pool_opt->count() > 0) account_send.pool = send_pool;
    if (send_lease_opt->count() > 0) account_send.lease_hours = send_lease_hours;
    if (send_program_opt->count() > 0) account_send.program = send_program;
    if (send_data_dir_opt->count() > 0) account_send.remote_data_dir = send_data_dir;
    return run_operation_command(*dir, Operation(std::move(account_send)), out, false);
  }
  if (accounts_recall_cmd->parsed()) {
    if (recall_from_opt->count() > 0) account_recall.from = recall_from;
    if (recall_remote_opt->count() > 0) account_recall.remote_id = recall_remote_id;
    if (recall_pool_opt->count() > 0) account_recall.pool = recall_pool;
    if (recall_program_opt->count() > 0) account_recall.program = recall_program;
    if (recall_data_dir_opt->count() > 0) account_recall.remote_data_dir = recall_data_dir;
    return run_operation_command(*dir, Operation(std::move(account_recall)), out, false);
  }
  if (claude_model_set_cmd->parsed()) {
    Result<json::Value> recorded = set_claude_model(dir->string(), claude_model_name, claude_model_if_unset);
    if (!recorded.ok()) return out.refuse(recorded.message());
    return out.value(*recorded);
  }
  if (org_add_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(org_add)), out, false);
  if (org_assign_cmd->parsed()) {
    org_assign.organizations = std::move(org_assign_names);
    return run_operation_command(*dir, Operation(std::move(org_assign)), out, false);
  }
  if (launch_cmd->parsed()) {
    // One account: named, or the one the folder's group would use for the provider. Without a
    // name the first word after "--" fills the id's place, so it goes back to the agent's words.
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const auto separator = std::find(words.begin(), words.end(), std::string_view("--"));
    if (launch_provider_opt->count() > 0 && launch_id_opt->count() > 0 && separator != words.end() &&
        separator + 1 != words.end() && *(separator + 1) == launch.id &&
        std::find(words.begin(), separator, std::string_view(launch.id)) == separator) {
      launch.args.insert(launch.args.begin(), launch.id);
      launch.id.clear();
      launch_id_opt->clear();
    }
    if ((launch_id_opt->count() > 0) == (launch_provider_opt->count() > 0)) return out.refuse(kInvalidArguments);
    if (launch_provider_opt->count() > 0) {
      op::LaunchAccount pick;
      pick.provider = launch_provider == "codex" ? Provider::codex : Provider::claude;
      pick.working_directory = launch.working_directory;
      Result<json::Value> chosen = owner_or_here(*dir, Operation(std::move(pick)));
      if (!chosen.ok()) return out.refuse(chosen.message());
      const json::Value* id = chosen->is_object() ? chosen->find("id") : nullptr;
      if (id == nullptr || !id->is_string()) return out.refuse(kInvalidArguments);
      launch.id = id->as_string();
    }
    if (launch_by.empty()) return run_operation_command(*dir, Operation(std::move(launch)), out, false);
    // A board run: the session's script runs here in the foreground, unattended, so its end and
    // exit status are the caller's.
    launch.in_place = true;
    launch.headless = true;
    op::Launched launched;
    launched.by.surface = op::LaunchSurface::orvane;
    launched.by.by = launch_by;
    launched.inner = Operation(std::move(launch));
    Result<json::Value> started = owner_or_here(*dir, Operation(std::move(launched)));
    if (!started.ok()) return out.refuse(started.message());
    const json::Value* script = started->is_object() ? started->find("script") : nullptr;
    if (script == nullptr || !script->is_string()) return out.refuse(kInvalidArguments);
    (void)platform::replace_process({"/bin/sh", script->as_string()});
    return out.refuse("The session's script could not run: " + script->as_string());
  }
  if (accounts_list_cmd->parsed()) return run_operation_command(*dir, Operation(op::Snapshot{}), out, false);
  if (accounts_surrender_cmd->parsed()) {
    if (surrender_sender_opt->count() > 0) {
      op::SurrenderDelegated seat{.id = surrender_id, .sender_key = surrender_sender, .undo = surrender_undo};
      return run_operation_command(*dir, Operation(std::move(seat)), out, false);
    }
    op::SurrenderAccount own{.id = surrender_id, .undo = surrender_undo};
    return run_operation_command(*dir, Operation(std::move(own)), out, false);
  }
  if (project_list_cmd->parsed()) {
    Result<json::Value> snapshot = owner_or_here(*dir, Operation(op::Snapshot{}));
    if (!snapshot.ok()) return out.refuse(snapshot.message());
    return out.value(project_list_answer(*snapshot));
  }
  if (capacity_cmd->parsed()) return run_operation_command(*dir, Operation(op::Capacity{}), out, false);
  if (org_list_cmd->parsed()) return run_operation_command(*dir, Operation(op::Organizations{}), out, false);
  if (kimi_receive_cmd->parsed()) {
    op::KimiReceive receive;
    receive.secret = read_stdin();
    return run_operation_command(*dir, Operation(std::move(receive)), out, false);
  }
  if (kimi_surrender_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(kimi_surrender)), out, false);
  if (kimi_remove_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(kimi_remove)), out, false);
  if (agents_list_cmd->parsed()) return run_operation_command(*dir, Operation(op::AgentCatalog{}), out, false);
  if (agents_connect_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(connect)), out, false);
  if (anthropic_set_cmd->parsed()) {
    anthropic_set.key = read_stdin();
    return run_operation_command(*dir, Operation(std::move(anthropic_set)), out, false);
  }
  if (feed_set_cmd->parsed()) {
    if (feed_pool_opt->count() > 0) feed.pool = feed_pool;
    if (feed_on_opt->count() > 0) feed.on = feed_on;
    if (feed_priority_opt->count() > 0) feed.priority = feed_priority;
    if (feed_ready_opt->count() > 0) feed.ready = feed_ready;
    if (feed_lookahead_opt->count() > 0) feed.lookahead_minutes = feed_lookahead;
    if (feed_grace_opt->count() > 0) feed.grace_minutes = feed_grace;
    if (feed_runway_opt->count() > 0) feed_layers.runway_minutes = feed_runway;
    if (feed_machines_on_opt->count() > 0) feed_machines.on = feed_machines_on;
    if (feed_machine_priority_opt->count() > 0) feed_machines.priority = feed_machine_priority;
    if (feed_lease_opt->count() > 0) feed_machines.lease_hours = feed_lease;
    for (const std::string& pair : feed_organizations) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) return out.refuse(kInvalidArguments);
      feed_machines.organizations[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!(feed_layers == op::Layers{})) feed.layers = feed_layers;
    if (!(feed_machines == op::Change{})) feed.machine_feed = feed_machines;
    return run_operation_command(*dir, Operation(std::move(feed)), out, false);
  }
  if (inbox_set_cmd->parsed()) {
    inbox_set.secret = read_stdin();
    return run_operation_command(*dir, Operation(std::move(inbox_set)), out, false);
  }
  if (inbox_remove_cmd->parsed()) return run_operation_command(*dir, Operation(op::InboxRemove{}), out, false);
  if (anthropic_key_cmd->parsed()) return print_key_to_pipe(*dir, Operation(std::move(anthropic_value)), out);
  if (agents_key_cmd->parsed() && key_service.empty()) return print_agents_key(*dir, out);
  if (agents_key_cmd->parsed()) {
    if (!key_machine && key_pool.empty()) return out.refuse(kKeyNeedsSlot);
    op::AgentKeyValue request;
    request.service = key_service;
    request.slot = op::KeySlot{key_machine ? std::nullopt : std::optional<std::string>(key_pool)};
    return print_key_to_pipe(*dir, Operation(std::move(request)), out);
  }
  if (openrouter_set_cmd->parsed()) {
    op::AgentKeySet request;
    request.service = "openrouter";
    if (openrouter_pool_opt->count() > 0) request.pool = openrouter_pool;
    if (openrouter_model_opt->count() > 0) request.model = openrouter_model;
    return save_key_from_stdin(*dir, std::move(request), out);
  }
  if (sessions_cmd->parsed() && (sessions_rows || sessions_cmd->get_subcommands().empty())) {
    if (!sessions_rows || !sessions_cmd->get_subcommands().empty()) return out.refuse(kInvalidArguments);
    Operation rows = sessions_everywhere ? Operation(op::SessionRowsEverywhere{}) : Operation(op::SessionRows{});
    return run_operation_command(*dir, std::move(rows), out, false);
  }
  if (sessions_end_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(session_end)), out, false);
  if (dispatch_stop_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(dispatch_stop)), out, false);
  if (sessions_continue_cmd->parsed()) {
    return run_operation_command(*dir, Operation(std::move(session_continue)), out, false);
  }
  if (sessions_restart_plan_cmd->parsed()) {
    op::SessionsRestartPlan restart_plan;
    if (restart_caller_opt->count() > 0) restart_plan.caller_pid = restart_caller_pid;
    return run_operation_command(*dir, Operation(std::move(restart_plan)), out, false);
  }
  if (parking_cmd->parsed()) {
    op::Parking parking;
    if (parking_on_opt->count() > 0) parking.on = parking_on;
    if (parking_idle_opt->count() > 0) parking.idle_minutes = parking_idle;
    if (parking_folders_opt->count() > 0) parking.protect_folders = parking_folders;
    parking.run = parking_run;
    parking.dry_run = parking_dry_run;
    if (parking_wake_opt->count() > 0) parking.wake = parking_wake;
    if (parking_wake_folder_opt->count() > 0) parking.wake_folder = parking_wake_folder;
    return run_operation_command(*dir, Operation(std::move(parking)), out, false);
  }
  if (duty_cmd->parsed()) {
    op::Duty duty;
    if (duty_on_opt->count() > 0) duty.on = duty_on;
    if (duty_stuck_opt->count() > 0) duty.stuck_minutes = duty_stuck;
    if (duty_waiting_opt->count() > 0) duty.waiting_minutes = duty_waiting;
    if (duty_idle_opt->count() > 0) duty.idle_minutes = duty_idle;
    if (duty_max_age_opt->count() > 0) duty.max_age_hours = duty_max_age;
    duty.run = duty_run;
    duty.dry_run = duty_dry_run;
    return run_operation_command(*dir, Operation(std::move(duty)), out, false);
  }
  if (close_copy_cmd->parsed()) {
    if (close_copy_pid_opt->count() > 0) close_copy.pid = close_copy_pid;
    return run_operation_command(*dir, Operation(std::move(close_copy)), out, false);
  }
  if (analytics_cmd->parsed()) {
    op::Analytics analytics;
    if (analytics_enabled_opt->count() > 0) analytics.enabled = analytics_enabled;
    return run_operation_command(*dir, Operation(std::move(analytics)), out, false);
  }
  if (machines_trust_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(machine_trust)), out, false);
  if (machines_prove_cmd->parsed()) return run_operation_command(*dir, Operation(std::move(machine_prove)), out, false);
  if (settings_signer_cmd->parsed()) return run_operation_command(*dir, Operation(op::SettingsSigner{}), out, false);
  if (settings_import_cmd->parsed()) return settings_import(*dir, settings_import_args, out);
  if (onboard_cmd->parsed()) {
    onboard_request.host = onboard_host == "claude"  ? OnboardingHost::claude
                           : onboard_host == "codex" ? OnboardingHost::codex
                                                     : OnboardingHost::none;
    const bool running = find_control_owner(dir->string()).kind == OwnerLookup::Kind::found;
    Result<json::Value> steps = onboard_status(*dir, onboard_request, running,
                                               [&](Operation operation) { return owner_or_here(*dir, std::move(operation)); });
    if (!steps.ok()) return out.refuse(steps.message());
    return out.value(*steps);
  }
  if (forecast_cmd->parsed()) return run_operation_command(*dir, Operation(op::Forecast{}), out, false);
  if (handovers_set_cmd->parsed()) {
    return run_operation_command(*dir, Operation(op::HandoverSetting{handovers_word == "on"}), out, false);
  }
  if (ssh_serve_cmd->parsed()) {
    // The forced command's answer is plain JSON either way, as the sender reads it.
    const Output plain{true};
    const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
    if (original == nullptr) return plain.refuse(kInvalidArguments);
    served.line = original;
    served.input = read_stdin();
    if (served.input.size() > kStdinLimit) return plain.refuse(kInvalidArguments);
    auto runtime = AsyncRuntime::start();
    if (!runtime.ok()) return plain.refuse(runtime.message());
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Result<json::Value> answer = (*runtime)->block_on(perform_served_request(std::move(served), *dir, now));
    if (!answer.ok()) return plain.refuse(answer.message());
    return plain.value(*answer);
  }
  auto operation = read_operation(operation_text, reveal);
  if (!operation.ok()) return out.refuse(operation.message());
  return run_operation_command(*dir, std::move(*operation), out, false);
}

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) { return lanternwick::run(argc, argv); }
