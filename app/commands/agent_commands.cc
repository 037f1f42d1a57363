#include "app/commands/agent_commands.h"

namespace lanternwick {
namespace {

constexpr char kOpenrouter[] = "openrouter";

Result<Operation> openrouter_status(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.optional_text("pool"));
  return Operation(op::AgentKeyStatus{kOpenrouter, true, std::move(pool)});
}

Result<Operation> openrouter_keys(const CommandArgs&) { return Operation(op::AgentKeys{kOpenrouter}); }

Result<Operation> openrouter_save(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto key, args.text("key"));
  LW_ASSIGN_OR_RETURN(auto model, args.optional_text("model"));
  LW_ASSIGN_OR_RETURN(auto pool, args.optional_text("pool"));
  return Operation(op::AgentKeySet{kOpenrouter, std::move(key), std::move(model), std::move(pool), op::Requester::window});
}

Result<Operation> openrouter_model(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto model, args.text("model"));
  LW_ASSIGN_OR_RETURN(auto pool, args.optional_text("pool"));
  return Operation(op::AgentKeyModel{kOpenrouter, std::move(model), std::move(pool)});
}

Result<Operation> openrouter_remove(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto pool, args.optional_text("pool"));
  return Operation(op::AgentKeyRemove{kOpenrouter, std::move(pool), op::Requester::window});
}

Result<Operation> hermes_model(const CommandArgs&) { return Operation(op::HermesModel{}); }

Result<Operation> hermes_set_model(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto provider, args.optional_text("provider"));
  LW_ASSIGN_OR_RETURN(auto model, args.optional_text("model"));
  return Operation(op::HermesSetModel{std::move(provider), std::move(model)});
}

Result<Operation> agents_overview(const CommandArgs&) { return Operation(op::AgentsOverview{}); }

Result<Operation> agent_enable(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto agent, args.text("agent"));
  LW_ASSIGN_OR_RETURN(bool enabled, args.flag("enabled"));
  return Operation(op::AgentEnable{std::move(agent), enabled});
}

Result<Operation> agent_default(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto agent, args.optional_text("agent"));
  return Operation(op::AgentDefault{std::move(agent)});
}

Result<Operation> agent_permissions(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto mode, args.text("permissions"));
  return Operation(op::AgentPermissions{std::move(mode)});
}

// Every chain: no workflow, group or folder named.
Result<Operation> chains(const CommandArgs&) { return Operation(op::Chains{}); }

Result<Operation> set_chain(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto scope, args.scope("scope"));
  LW_ASSIGN_OR_RETURN(auto executors, args.executors("executors"));
  LW_ASSIGN_OR_RETURN(auto preset, args.optional_text("preset"));
  return Operation(op::SetChain{std::move(scope), std::move(executors), std::move(preset)});
}

Result<Operation> ceilings(const CommandArgs&) { return Operation(op::Ceilings{}); }

// The amount's range is the operation's to judge; null clears the scope's ceiling.
Result<Operation> set_ceiling(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto scope, args.scope("scope"));
  LW_ASSIGN_OR_RETURN(json::Value amount, args.value("usd"));
  std::optional<double> usd;
  double dollars = 0;
  if (amount.get_double(dollars)) {
    usd = dollars;
  } else if (!amount.is_null()) {
    return Error{kCeilingAmount};
  }
  return Operation(op::SetCeiling{std::move(scope), usd, op::Requester::window});
}

Result<Operation> answer_ceiling(const CommandArgs& args) {
  static constexpr std::string_view kAnswers[] = {"keep", "double"};
  LW_ASSIGN_OR_RETURN(auto id, args.text("id"));
  LW_ASSIGN_OR_RETURN(auto answer, args.word("answer", kAnswers));
  const op::CeilingAnswer word = answer == "keep" ? op::CeilingAnswer::keep : op::CeilingAnswer::double_;
  return Operation(op::AnswerCeiling{std::move(id), word, op::Requester::window});
}

Result<Operation> anthropic_keys(const CommandArgs&) { return Operation(op::AnthropicKeys{}); }

Result<Operation> launch_keys(const CommandArgs& args) {
  LW_ASSIGN_OR_RETURN(auto agent, args.text("agent"));
  LW_ASSIGN_OR_RETURN(auto folder, args.optional_text("folder"));
  return Operation(op::LaunchKeys{std::move(agent), std::move(folder)});
}

Result<Operation> brindlepost_keys(const CommandArgs&) { return Operation(op::BrindlepostKeys{}); }

constexpr CommandKind kOp = CommandKind::operation;
constexpr CommandRow kRows[] = {
    {"openrouter_status", kOp, nullptr, nullptr, openrouter_status},
    {"openrouter_keys", kOp, nullptr, nullptr, openrouter_keys},
    {"openrouter_save", kOp, nullptr, nullptr, openrouter_save},
    {"openrouter_model", kOp, nullptr, nullptr, openrouter_model},
    {"openrouter_remove", kOp, nullptr, nullptr, openrouter_remove},
    {"hermes_model", kOp, nullptr, nullptr, hermes_model},
    {"hermes_set_model", kOp, nullptr, nullptr, hermes_set_model},
    {"agents_overview", kOp, nullptr, nullptr, agents_overview},
    {"agent_enable", kOp, nullptr, nullptr, agent_enable},
    {"agent_default", kOp, nullptr, nullptr, agent_default},
    {"agent_permissions", kOp, nullptr, nullptr, agent_permissions},
    {"chains", kOp, nullptr, nullptr, chains},
    {"set_chain", kOp, nullptr, nullptr, set_chain},
    {"ceilings", kOp, nullptr, nullptr, ceilings},
    {"set_ceiling", kOp, nullptr, nullptr, set_ceiling},
    {"answer_ceiling", kOp, nullptr, nullptr, answer_ceiling},
    {"anthropic_keys", kOp, nullptr, nullptr, anthropic_keys},
    {"launch_keys", kOp, nullptr, nullptr, launch_keys},
    {"brindlepost_keys", kOp, nullptr, nullptr, brindlepost_keys},
};

}  // namespace

std::span<const CommandRow> agent_command_rows() { return kRows; }

}  // namespace lanternwick
