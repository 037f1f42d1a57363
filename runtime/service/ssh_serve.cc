#include "runtime/service/ssh_serve.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "async/blocking.h"
#include "async/task_context.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/agents/claude_model.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/signin_store.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "core/store/account_store.h"
#include "runtime/control/control_client.h"
#include "runtime/executor/executor.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/handlers/project_list.h"
#include "runtime/operations/served_sender.h"

namespace lanternwick {
namespace {

constexpr std::string_view kServePrefix = "/usr/bin/env SSH_ORIGINAL_COMMAND=";
constexpr char kOwnFolderAndGroupOnly[] = "This entry serves its own data folder and its own group only.";
constexpr auto kServeDeadline = std::chrono::seconds(120);

Error invalid() { return Error{kServeInvalidArguments}; }

std::optional<uint32_t> hours_of(std::string_view text) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// "--name value" pairs and bare switches after the command words; none when a word is neither.
std::optional<std::map<std::string, std::string>> read_flags(const std::vector<std::string>& words, size_t from,
                                                             std::initializer_list<std::string_view> switches) {
  std::map<std::string, std::string> flags;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) return std::nullopt;
    bool is_switch = false;
    for (std::string_view s : switches) is_switch = is_switch || word == s;
    if (is_switch) {
      if (!flags.emplace(word, "").second) return std::nullopt;
      continue;
    }
    if (i + 1 >= words.size() || !flags.emplace(word, words[i + 1]).second) return std::nullopt;
    ++i;
  }
  return flags;
}

Result<Operation> seat_operation(const std::vector<std::string>& words, size_t at, const ServeRequest& request) {
  if (words.size() >= at + 3 && words[at] == "accounts" && words[at + 1] == "lease") {
    auto flags = read_flags(words, at + 3, {});
    if (!flags || flags->size() != 2 || !flags->count("--hours") || !flags->count("--sender-key")) return invalid();
    auto hours = hours_of(flags->at("--hours"));
    if (!hours) return invalid();
    return Operation(op::LeaseDelegated{.id = words[at + 2], .sender_key = flags->at("--sender-key"), .hours = *hours});
  }
  if (words.size() >= at + 2 && words[at] == "accounts" && words[at + 1] == "add") {
    auto flags = read_flags(words, at + 2, {"--secret-stdin", "--delegated"});
    if (!flags || !flags->count("--delegated")) return Error{kServeOnlyDelegatedSeats};
    for (const char* needed : {"--provider", "--kind", "--label", "--pool", "--secret-stdin", "--sender-key",
                               "--lease-hours"}) {
      if (!flags->count(needed)) return invalid();
    }
    if (flags->size() != 8 || flags->at("--kind") != "oauth") return invalid();
    const std::string& provider = flags->at("--provider");
    auto hours = hours_of(flags->at("--lease-hours"));
    if ((provider != "claude" && provider != "codex") || !hours) return invalid();
    return Operation(op::AddDelegated{.label = flags->at("--label"),
                                      .provider = provider == "claude" ? Provider::claude : Provider::codex,
                                      .pool = flags->at("--pool"),
                                      .secret = request.input,
                                      .sender_key = flags->at("--sender-key"),
                                      .lease_hours = *hours});
  }
  // The delegating machine calls its seat back: the sign-in handed back (or the give-back undone),
  // or the seat removed.
  if (words.size() >= at + 3 && words[at] == "accounts" && words[at + 1] == "surrender") {
    auto flags = read_flags(words, at + 3, {"--undo"});
    if (flags && !flags->count("--sender-key")) return Error{kServeOnlyDelegatedSeats};  // an own account's
    if (!flags || flags->size() != 1 + flags->count("--undo")) return invalid();
    return Operation(op::SurrenderDelegated{
        .id = words[at + 2], .sender_key = flags->at("--sender-key"), .undo = flags->count("--undo") > 0});
  }
  if (words.size() >= at + 3 && words[at] == "accounts" && words[at + 1] == "remove") {
    auto flags = read_flags(words, at + 3, {});
    if (flags && !flags->count("--sender-key")) return Error{kServeOnlyDelegatedSeats};
    if (!flags || flags->size() != 1) return invalid();
    return Operation(op::RemoveDelegated{.id = words[at + 2], .sender_key = flags->at("--sender-key")});
  }
  // Loans to the proved machine, and their return with the sign-in it holds on standard input.
  if (words.size() >= at + 2 && words[at] == "accounts" && words[at + 1] == "lend") {
    auto flags = read_flags(words, at + 2, {});
    if (!flags || !flags->count("--provider") || !flags->count("--lease-hours") ||
        flags->size() != 2 + flags->count("--organization")) {
      return invalid();
    }
    const std::string& provider = flags->at("--provider");
    auto hours = hours_of(flags->at("--lease-hours"));
    if ((provider != "claude" && provider != "codex") || !hours) return invalid();
    op::LendAccount lend{.sender_key = request.sender_key,
                         .provider = provider == "claude" ? Provider::claude : Provider::codex,
                         .lease_hours = *hours};
    if (flags->count("--organization")) lend.organization = flags->at("--organization");
    return Operation(std::move(lend));
  }
  if (words.size() >= at + 3 && words[at] == "accounts" && words[at + 1] == "lend-return") {
    auto flags = read_flags(words, at + 3, {"--secret-stdin"});
    if (!flags || flags->size() != 1 || !flags->count("--secret-stdin")) return invalid();
    return Operation(op::LendReturn{.id = words[at + 2], .sender_key = request.sender_key, .secret = request.input});
  }
  return Error{kServeOnlyDelegatedSeats};
}

Task<Result<json::Value>> run_here(Operation operation, const std::filesystem::path& data_dir,
                                   const TaskContext& context);

// One operation in the running service when there is one, else in a store opened here.
Task<Result<json::Value>> run_served(Operation operation, const std::filesystem::path& data_dir,
                                     std::shared_ptr<RuntimeState> runtime, TaskContext context) {
  if (runtime) co_return co_await run_operation(std::move(operation), std::move(runtime), std::move(context));
  co_return co_await run_here(std::move(operation), data_dir, context);
}

const json::Value::Items& items_of(const json::Value& answer, std::string_view key) {
  static const json::Value::Items kNone;
  const json::Value* list = answer.is_object() ? answer.find(key) : nullptr;
  return list && list->is_array() ? list->items() : kNone;
}

bool text_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() && v->as_string() == expected;
}

Task<Result<json::Value>> run_here(Operation operation, const std::filesystem::path& data_dir,
                                   const TaskContext& context) {
  auto store = run_blocking([&]() -> Result<std::shared_ptr<AccountStore>> {
    LW_ASSIGN_OR_RETURN(auto storage, open_signin_store(data_dir));
    return open_account_store(data_dir, std::move(storage));
  });
  if (!store.ok()) co_return store.error();
  std::shared_ptr<AccountStore> held = std::move(*store);
  auto answer = co_await execute_operation(std::move(operation), held, data_dir, nullptr, context);
  run_blocking([&held] { held.reset(); });
  co_return answer;
}

}  // namespace

Result<ServedCommand> read_served_command(const ServeRequest& request, const std::filesystem::path& data_dir) {
  ServedCommand command;
  command.inner_line = request.line;
  if (std::string_view(request.line).starts_with(kServePrefix)) {
    auto serve = split_remote_command_line(std::string_view(request.line).substr(kServePrefix.size()));
    if (!serve || serve->size() < 2) return invalid();
    std::vector<std::string>& w = *serve;
    command.inner_line = w[0];
    size_t i = 2;
    if (i + 1 < w.size() && w[i] == "--data-dir") {
      if (w[i + 1] != data_dir.string()) return Error{kOwnFolderAndGroupOnly};
      i += 2;
    }
    if (w.size() != i + 5 && w.size() != i + 7) return invalid();
    if (w[i] != "ssh-serve" || w[i + 1] != "--sender-key" || w[i + 3] != "--pool") return invalid();
    if (w[i + 2] != request.sender_key || w[i + 4] != request.pool) return Error{kOwnFolderAndGroupOnly};
    if (w.size() == i + 7) {
      if (w[i + 5] != "--proof") return invalid();
      command.proof = w[i + 6];
    }
  }
  auto words = split_remote_command_line(command.inner_line);
  if (!words || words->empty()) return invalid();
  size_t at = 1;  // after the program
  if (at + 1 < words->size() && (*words)[at] == "--data-dir") {
    if ((*words)[at + 1] != data_dir.string()) return Error{kOwnFolderAndGroupOnly};
    at += 2;
  }
  if (at < words->size() && (*words)[at] == "--json") ++at;
  for (size_t i = at; i < words->size(); ++i) {
    if ((*words)[i] == "--data-dir") return Error{kOwnFolderAndGroupOnly};
    if ((*words)[i] == "--pool" && (i + 1 >= words->size() || (*words)[i + 1] != request.pool)) {
      return Error{kOwnFolderAndGroupOnly};
    }
  }
  const std::vector<std::string>& w = *words;
  auto names = [&](std::string_view first, std::string_view second) {
    return w.size() >= at + 2 && w[at] == first && w[at + 1] == second;
  };
  if (names("machines", "prove")) {
    if (w.size() != at + 4 || w[at + 2] != "--nonce") return invalid();
    command.read = ServedRead::prove;
    command.operation = Operation(op::MachineProve{.nonce = w[at + 3]});
    return command;
  }
  if (names("project", "list") || names("org", "list") || names("accounts", "list")) {
    if (w.size() != at + 2) return invalid();
    command.read = w[at] == "project" ? ServedRead::projects : w[at] == "org" ? ServedRead::organizations
                                                                              : ServedRead::accounts;
    command.operation = Operation(op::Snapshot{});
    return command;
  }
  if (w.size() == at + 2 && w[at] == "usage") {
    command.read = ServedRead::usage;
    command.account = w[at + 1];
    command.operation = Operation(op::Usage{w[at + 1]});
    return command;
  }
  // The sender's Claude model, for this computer's sessions unless one is recorded here already.
  if (names("claude-model", "set")) {
    if (w.size() != at + 4 || w[at + 3] != "--if-unset" || !is_valid_claude_model_name(w[at + 2])) return invalid();
    command.claude_model = w[at + 2];
    return command;
  }
  LW_ASSIGN_OR_RETURN(command.operation, seat_operation(*words, at, request));
  return command;
}

json::Value served_read_answer(ServedRead read, const std::string& pool, const json::Value& projects,
                               const json::Value& organizations) {
  json::Value::Items kept;
  if (read == ServedRead::accounts) {
    for (const json::Value& account : items_of(projects, "accounts")) {
      if (text_member_is(account, "pool", pool)) kept.push_back(account);
    }
    return json::Value::object({{"accounts", json::Value::array(std::move(kept))}});
  }
  const json::Value* group = nullptr;
  for (const json::Value& project : items_of(projects, "projects")) {
    if (!text_member_is(project, "pool", pool)) continue;
    if (!group) group = &project;
    if (read == ServedRead::projects) {
      json::Value listed = project;
      put_group_organizations(listed, projects);
      kept.push_back(std::move(listed));
    }
  }
  if (read == ServedRead::projects) return json::Value::object({{"projects", json::Value::array(std::move(kept))}});
  // A group names its organization under "organization", or several under "organizations".
  std::vector<std::string> named;
  if (group) {
    if (const json::Value* one = group->find("organization"); one && one->is_string()) named.push_back(one->as_string());
    for (const json::Value& id : items_of(*group, "organizations")) {
      if (id.is_string()) named.push_back(id.as_string());
    }
  }
  for (const json::Value& organization : items_of(organizations, "organizations")) {
    const json::Value* id = organization.is_object() ? organization.find("id") : nullptr;
    if (id && id->is_string() && std::find(named.begin(), named.end(), id->as_string()) != named.end()) {
      kept.push_back(organization);
    }
  }
  return json::Value::object({{"organizations", json::Value::array(std::move(kept))}});
}

Task<Result<json::Value>> run_served_request(ServeRequest request, std::filesystem::path data_dir,
                                             std::shared_ptr<RuntimeState> runtime, const Clock& clock) {
  Result<ServedCommand> command = read_served_command(request, data_dir);
  if (!command.ok()) co_return command.error();
  // The service's start, for the nonces an older version recorded; a run without the service is
  // a start of its own.
  const std::chrono::steady_clock::time_point started = runtime ? runtime->started_steady() : clock.steady_now();
  if (command->read != ServedRead::none) {
    // The reads need no proof; one that comes all the same must hold.
    if (command->proof) {
      Status proved = run_blocking([&] {
        return verify_serve_proof(data_dir, request.sender_key, request.pool, *command->proof, command->inner_line,
                                  request.input, clock, started);
      });
      if (!proved.ok()) co_return proved.error();
    }
    // Named values: a temporary argument of a coroutine call inside co_await is destroyed twice
    // by GCC 12.
    TaskContext none;
    if (command->read == ServedRead::prove) {
      co_return co_await run_served(std::move(command->operation), data_dir, runtime, none);
    }
    Operation snapshot{op::Snapshot{}};
    Result<json::Value> projects = co_await run_served(std::move(snapshot), data_dir, runtime, none);
    if (!projects.ok()) co_return projects.error();
    // A usage check only for an account of the entry's own group.
    if (command->read == ServedRead::usage) {
      bool ours = false;
      for (const json::Value& account : items_of(*projects, "accounts")) {
        ours = ours || (text_member_is(account, "id", command->account) && text_member_is(account, "pool", request.pool));
      }
      if (!ours) co_return Error{kServeOnlyDelegatedSeats};
      co_return co_await run_served(std::move(command->operation), data_dir, runtime, none);
    }
    json::Value organizations;
    if (command->read == ServedRead::organizations) {
      Operation listing{op::Organizations{}};
      Result<json::Value> listed = co_await run_served(std::move(listing), data_dir, runtime, none);
      if (!listed.ok()) co_return listed.error();
      organizations = std::move(*listed);
    }
    co_return served_read_answer(command->read, request.pool, *projects, organizations);
  }
  // A seat command needs the sender's proof; without one the sender retries with its serve line.
  if (!command->proof) co_return invalid();
  Status proved = run_blocking([&] {
    return verify_serve_proof(data_dir, request.sender_key, request.pool, *command->proof, command->inner_line,
                              request.input, clock, started);
  });
  if (!proved.ok()) co_return proved.error();
  if (command->claude_model) {
    co_return run_blocking([&] { return set_claude_model(data_dir.string(), *command->claude_model, true); });
  }
  TaskContext context;
  context.put(std::make_shared<ServedSender>(ServedSender{request.sender_key, request.pool}));
  co_return co_await run_served(std::move(command->operation), data_dir, std::move(runtime), std::move(context));
}

std::string serve_request_text(const ServeRequest& request) {
  json::Writer w;
  w.begin_object().key("sender_key").string(request.sender_key).key("pool").string(request.pool);
  w.key("line").string(request.line).key("input").string(request.input).end_object();
  return std::move(w).take();
}

std::optional<ServeRequest> read_serve_request(std::string_view body) {
  auto value = json::read_strict(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  ServeRequest served;
  for (auto [key, out] : {std::pair{"sender_key", &served.sender_key}, std::pair{"pool", &served.pool},
                          std::pair{"line", &served.line}, std::pair{"input", &served.input}}) {
    const json::Value* text = value->find(key);
    if (!text || !text->is_string()) return std::nullopt;
    *out = text->as_string();
  }
  return served;
}

Task<Result<json::Value>> perform_served_request(ServeRequest request, std::filesystem::path data_dir,
                                                 const Clock& clock) {
  ControlOutcome outcome = co_await send_to_owner(data_dir.string(), serve_request_text(request), kServeDeadline, {},
                                                  std::string(kServeHeader));
  if (outcome.kind == ControlOutcome::Kind::answered) co_return std::move(outcome.value);
  if (outcome.kind == ControlOutcome::Kind::failed) co_return Error{std::move(outcome.failure), std::move(outcome.code)};
  co_return co_await run_served_request(std::move(request), std::move(data_dir), nullptr, clock);
}

}  // namespace lanternwick
