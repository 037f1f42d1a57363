// The account service's own commands: serve, op, status, vault use, watchdog --once, the
// restricted ssh-serve entry and the status read another machine makes over ssh (remote-status).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "async/async_runtime.h"
#include "async/shutdown_signals.h"
#include "base/clock.h"
#include "base/json/json_writer.h"
#include "cli/command_table.h"
#include "cli/machine_status.h"
#include "cli/operation_calls.h"
#include "cli/operation_fault.h"
#include "cli/text_answers.h"
#include "core/credentials/credential_storage.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/store/account_store.h"
#include "runtime/control/control_file.h"
#include "runtime/control/control_server.h"
#include "runtime/handlers/watchdog_check.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/service/service.h"
#include "runtime/service/ssh_serve.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {
namespace {

const TextForm kMachineStatusForm{
    .fields = {{"health", "health.state"},
               {"sessions needing you", "sessions.counts.needs_you"},
               {"sessions running", "sessions.counts.running"},
               {"sessions waiting", "sessions.counts.waiting"},
               {"sessions in use", "health.pool.used"},
               {"session cap", "health.pool.cap"}},
    .lists = {{.items = "accounts",
               .columns = {{"LABEL", "label"}, {"PROVIDER", "provider"}, {"ON", "enabled"}, {"USED %", "usage.used_percent"}},
               .empty = "No accounts."},
              {.items = "short",
               .columns = {{"SHORT GROUP", "pool"}, {"PROVIDER", "provider"}, {"CRITICAL", "critical"}, {"SINCE", "since", true}},
               .empty = "No group is short of accounts."},
              {.items = "at_risk",
               .columns = {{"GROUP AT RISK", "pool"}, {"PROVIDER", "provider"}, {"CRITICAL", "critical"}},
               .empty = "No group is at risk."}}};

constexpr char kVaultOwned[] =
    "Another Lanternwick owns this data folder's account store (the app or 'lanternwick serve'). Stop it, "
    "then choose the sign-in store.";
constexpr char kVaultHasAccounts[] =
    "The account store holds accounts whose sign-ins stay in the current sign-in store. Remove them "
    "first, then choose the sign-in store.";
constexpr char kFileVault[] = "data folder's file vault";
constexpr char kNativeStore[] = "native store";
// The process ends this long after a stop signal, whatever the stop is doing.
constexpr auto kHardExitAfter = std::chrono::seconds(10);

// A start that failed, and for the person, when the data folder takes no write, why: a full disk
// or the system's words.
int refuse_start(const std::filesystem::path& dir, const Output& out, const std::string& message) {
  if (out.json || message != service_message::kCouldNotStart) return out.refuse(message);
  const std::optional<FolderWriteFailure> cause = probe_folder_write(dir);
  if (!cause) return out.refuse(message);
  const std::string why = cause->disk_full ? "The disk that holds the data folder " + dir.string() + " is full: "
                                           : "The data folder " + dir.string() + " cannot be written: ";
  return out.refuse(message + "\n" + why + cause->error + ".");
}

int serve(AsyncRuntime& runtime, const std::filesystem::path& dir, const Output& out) {
  auto signals = listen_shutdown_signals(runtime.executor());
  if (!signals.ok()) return out.refuse(signals.message());
  auto handle = runtime.block_on(start_account_service(dir));
  if (!handle.ok()) return refuse_start(dir, out, handle.message());
  // Agents need the proxy's address; the control channel's is the tool's own.
  const std::optional<std::string> proxy = handle->runtime->proxy_address();
  const bool file_vault = handle->runtime->start_facts().vault == StoreKind::file;
  std::cerr << "Lanternwick serves " << dir.string() << " on " << handle->control->address() << "; agents reach "
            << (proxy ? "its proxy at http://" + *proxy : std::string("no proxy: it did not start"))
            << "; sign-ins are kept in the " << (file_vault ? kFileVault : kNativeStore) << "\n";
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

bool carries_secret(const Operation& operation) {
  return operation.is<op::Add>() || operation.is<op::AddDelegated>() || operation.is<op::AnthropicKeySet>() ||
         operation.is<op::AgentKeySet>() || operation.is<op::InboxSet>();
}

// Why an operation holding a secret was refused on the command line, and the line that gives it.
std::string secret_on_stdin(const std::filesystem::path& dir) {
  return "An operation that carries a secret is read from standard input only. Run " + tool_words(dir) +
         " op - and give it there.";
}

Result<Operation> read_operation(const std::string& argument, const std::filesystem::path& dir, bool reveal,
                                 bool json) {
  const bool from_stdin = argument == "-";
  const std::string text = from_stdin ? read_stdin() : argument;
  auto operation = parse_operation(text);
  if (!operation.ok()) {
    if (json) return Error{kUnreadableOperation};
    return Error{std::string(kUnreadableOperation) + "\n" + operation_fault_text(operation.message())};
  }
  if (!from_stdin && carries_secret(*operation)) return Error{secret_on_stdin(dir)};
  if (!reveal) return operation;
  op::Revealed revealed;
  revealed.inner = std::move(*operation);
  return Operation(std::move(revealed));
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
  if (out.json) {
    std::cout << w.text() << "\n";
  } else {
    std::cout << "Sign-ins are now kept in the " << (kind == "file" ? kFileVault : kNativeStore) << ".\n";
  }
  return 0;
}

// Looks at the owner from outside, on this thread: the check talks to the owner only through its
// hello, and needs no store of its own.
int watchdog_once(const std::filesystem::path& dir, const Output& out) {
  const Clock& clock = system_clock();
  return out.value(run_on_this_thread(run_watchdog_check(dir, clock.unix_now_secs(), clock)));
}

// The forced command of another machine's authorized_keys line; its answer is plain JSON either
// way, as the sender reads it.
int ssh_serve(const std::filesystem::path& dir, ServeRequest served) {
  const Output plain{true};
  const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
  if (original == nullptr) return plain.refuse(kInvalidArguments);
  served.line = original;
  served.input = read_stdin();
  if (served.input.size() > kStdinLimit) return plain.refuse(kInvalidArguments);
  auto runtime = AsyncRuntime::start();
  if (!runtime.ok()) return plain.refuse(runtime.message());
  Result<json::Value> answer = (*runtime)->block_on(perform_served_request(std::move(served), dir, system_clock()));
  if (!answer.ok()) return plain.refuse(answer.message());
  return plain.value(*answer);
}

struct ServiceArgs {
  std::string operation_text, vault_kind;
  bool once = false;
  ServeRequest served;
};

}  // namespace

void add_service_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<ServiceArgs>();
  auto* serve_cmd = app.add_subcommand("serve", "Run the account service in the foreground");
  table.add(serve_cmd, [](const Invocation& in) {
    auto runtime = AsyncRuntime::start();
    if (!runtime.ok()) return in.out.refuse(runtime.message());
    return serve(**runtime, in.dir, in.out);
  });
  auto* op_cmd = app.add_subcommand("op", "Run one operation given as JSON ('-' reads standard input)");
  op_cmd->add_option("operation", a->operation_text, "The operation's JSON text, or -")->required();
  // An operation given as JSON is answered as JSON, with or without --json.
  table.add(op_cmd, [a](const Invocation& in) {
    auto operation = read_operation(a->operation_text, in.dir, in.reveal, in.out.json);
    if (!operation.ok()) return in.out.refuse(operation.message());
    Result<json::Value> answer = owner_or_here(in.dir, std::move(*operation));
    if (!answer.ok()) return in.out.refuse(answer.message());
    return Output{true}.value(*answer);
  });
  auto* status_cmd = app.add_subcommand("status", "Where the account service runs and how it is reached");
  table.add(status_cmd, [](const Invocation& in) {
    Operation status{op::Status{}};
    if (in.reveal) {
      op::Revealed revealed;
      revealed.inner = std::move(status);
      status = Operation(std::move(revealed));
    }
    return run_operation_command(in.dir, std::move(status), in.out);
  });
  auto* remote_status_cmd = app.add_subcommand(
      "remote-status", "This computer's accounts, sessions, health and short groups, as another machine reads them");
  table.add(remote_status_cmd, [](const Invocation& in) {
    Result<json::Value> answer = machine_status_answer(in.dir);
    if (!answer.ok()) return in.out.refuse(answer.message());
    return in.out.value(*answer, &kMachineStatusForm);
  });
  auto* vault_cmd = app.add_subcommand("vault", "The sign-in store");
  auto* use_cmd = vault_cmd->add_subcommand("use", "Choose the sign-in store while no account exists");
  use_cmd->add_option("kind", a->vault_kind, "file or native")->required()->check(CLI::IsMember({"file", "native"}));
  vault_cmd->require_subcommand(1);
  table.add(use_cmd, [a](const Invocation& in) { return vault_use(in.dir, a->vault_kind, in.out); });
  auto* watchdog_cmd = app.add_subcommand("watchdog", "The watchdog of the account service");
  watchdog_cmd->add_flag("--once", a->once, "Check the store's owner once and record the findings")->required();
  table.add(watchdog_cmd, [](const Invocation& in) { return watchdog_once(in.dir, in.out); });
  auto* ssh_serve_cmd = app.add_subcommand("ssh-serve", "The restricted entry for another machine's delegated seats");
  ssh_serve_cmd->add_option("--sender-key", a->served.sender_key, "The sending machine's key")->required();
  ssh_serve_cmd->add_option("--pool", a->served.pool, "The one group served")->required();
  table.add(ssh_serve_cmd, [a](const Invocation& in) { return ssh_serve(in.dir, a->served); });
}

}  // namespace lanternwick
