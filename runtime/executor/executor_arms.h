// The executor's synchronous arms: one `arm` per operation variant answered through the blocking
// bridge, each given the frame of its run. Only the executor's files include this header: `dispatch` in executor.cc
// picks the arm by overload, so every arm defined in one of the arm files is declared here, and a
// variant with no declared arm falls to the executor's refusal for operations this build does not
// carry.
// Thread-safety: an arm runs on the thread that calls `dispatch`, owning its frame; arms that
// share state reach it through the store, the data folder or the runtime state, each with its own
// locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/remote/targets.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/operations/served_sender.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick::executor_arms {

// What every arm gets: the store, the data folder, the runtime state (null without the running
// service) and the frame's access to the person's own sign-ins.
struct Frame {
  std::shared_ptr<AccountStore> store;
  std::filesystem::path data_dir;
  std::shared_ptr<RuntimeState> runtime;
  ExternalSignInServices native;
  std::shared_ptr<ServedSender> served;  // set only by the restricted entry, after the proof held
};

using Answer = Result<json::Value>;

// The one dispatch point (executor.cc): every variant has its case. Arms whose work is a nested
// operation (a move's group change) run it through here in the same frame.
Answer dispatch(Frame& frame, Operation& operation);

// The ssh identity look-up the machine groups and the machine session rows resolve names with.
TargetResolver identity_probe();

// account_arms.cc: the store's accounts, the agents' own sign-ins, provider sign-ins, seats
// another machine delegates here and own accounts given up to a call back.
Answer arm(Frame&, op::Snapshot&);
Answer arm(Frame&, op::Status&);
Answer arm(Frame&, op::MonitorStatus&);
Answer arm(Frame&, op::CurrentAccounts&);
Answer arm(Frame&, op::OwnSignIn&);
Answer arm(Frame&, op::UsageMode&);
Answer arm(Frame&, op::BeginLogin&);
Answer arm(Frame&, op::LoginStatus&);
Answer arm(Frame&, op::SubmitLoginCode&);
Answer arm(Frame&, op::FinishLogin&);
Answer arm(Frame&, op::CancelLogin&);
Answer arm(Frame&, op::PendingLogins&);
Answer arm(Frame&, op::Update&);
Answer arm(Frame&, op::Remove&);
Answer arm(Frame&, op::Select&);
Answer arm(Frame&, op::Add&);
Answer arm(Frame&, op::Assign&);
Answer arm(Frame&, op::AddDelegated&);
Answer arm(Frame&, op::LeaseDelegated&);
Answer arm(Frame&, op::SurrenderDelegated&);
Answer arm(Frame&, op::RemoveDelegated&);
Answer arm(Frame&, op::SurrenderAccount&);
Answer arm(Frame&, op::GivenAccounts&);

// group_arms.cc: organizations, groups, folder rules and policies, account and root moves, the
// repository map, project suggestions and the GitHub tool.
Answer arm(Frame&, op::Organizations&);
Answer arm(Frame&, op::OrganizationAdd&);
Answer arm(Frame&, op::OrganizationEdit&);
Answer arm(Frame&, op::OrganizationRemove&);
Answer arm(Frame&, op::OrganizationIsolate&);
Answer arm(Frame&, op::OrganizationAssign&);
Answer arm(Frame&, op::SaveProject&);
Answer arm(Frame&, op::ProjectEdit&);
Answer arm(Frame&, op::RemoveProject&);
Answer arm(Frame&, op::GroupSwitch&);
Answer arm(Frame&, op::SetSubscriptionsOnly&);
Answer arm(Frame&, op::SetProjectRule&);
Answer arm(Frame&, op::RemoveProjectRule&);
Answer arm(Frame&, op::LaunchAccount&);
Answer arm(Frame&, op::ResolveProject&);
Answer arm(Frame&, op::Provenance&);
Answer arm(Frame&, op::SetPolicy&);
Answer arm(Frame&, op::ApplyProject&);
Answer arm(Frame&, op::MoveAccount&);
Answer arm(Frame&, op::MoveRoot&);
Answer arm(Frame&, op::RepositoryMap&);
Answer arm(Frame&, op::ProjectSuggestions&);
Answer arm(Frame&, op::ProjectSuggestionAccept&);
Answer arm(Frame&, op::ProjectSuggestionDismiss&);
Answer arm(Frame&, op::ProjectSuggest&);
Answer arm(Frame&, op::ProjectSources&);
Answer arm(Frame&, op::GithubOwners&);
Answer arm(Frame&, op::GithubRepositories&);
Answer arm(Frame&, op::GithubClone&);

// machine_arms.cc: the other machines, their keys and proofs, remote checks, settings bundles
// and their push, hand-overs and the seat journal.
Answer arm(Frame&, op::Machines&);
Answer arm(Frame&, op::Targets&);
Answer arm(Frame&, op::MachinesAdopt&);
Answer arm(Frame&, op::MachinePlace&);
Answer arm(Frame&, op::MachineForget&);
Answer arm(Frame&, op::MachineKeys&);
Answer arm(Frame&, op::MachineTrust&);
Answer arm(Frame&, op::MachineProve&);
Answer arm(Frame&, op::RemoteStatus&);
Answer arm(Frame&, op::RemoteCheck&);
Answer arm(Frame&, op::SettingsSigner&);
Answer arm(Frame&, op::SettingsExport&);
Answer arm(Frame&, op::SettingsImport&);
Answer arm(Frame&, op::SettingsSync&);
Answer arm(Frame&, op::HandOver&);
Answer arm(Frame&, op::ReceiveHandover&);
Answer arm(Frame&, op::Seats&);
Answer arm(Frame&, op::Handovers&);
Answer arm(Frame&, op::HandoverSetting&);

// settings_arms.cc: this computer's own services and settings: the inbox, backups, the agent
// catalog and chains, ceilings, forecast and continuity, agent settings and keys, the online
// account service, health, statistics, routes and analytics.
Answer arm(Frame&, op::InboxSet&);
Answer arm(Frame&, op::InboxStatus&);
Answer arm(Frame&, op::InboxRemove&);
Answer arm(Frame&, op::Backups&);
Answer arm(Frame&, op::BackupNow&);
Answer arm(Frame&, op::RestoreBackup&);
Answer arm(Frame&, op::AgentCatalog&);
Answer arm(Frame&, op::SetChain&);
Answer arm(Frame&, op::Chains&);
Answer arm(Frame&, op::Ceilings&);
Answer arm(Frame&, op::Forecast&);
Answer arm(Frame&, op::SetCeiling&);
Answer arm(Frame&, op::AnswerCeiling&);
Answer arm(Frame&, op::Continuity&);
Answer arm(Frame&, op::AgentConnect&);
Answer arm(Frame&, op::AgentsOverview&);
Answer arm(Frame&, op::AgentEnable&);
Answer arm(Frame&, op::AgentDefault&);
Answer arm(Frame&, op::AgentPermissions&);
Answer arm(Frame&, op::ImportClaudeSwap&);
Answer arm(Frame&, op::AnthropicKeys&);
Answer arm(Frame&, op::AnthropicKeySet&);
Answer arm(Frame&, op::AnthropicKeyModel&);
Answer arm(Frame&, op::AnthropicKeyRemove&);
Answer arm(Frame&, op::AnthropicKeyValue&);
Answer arm(Frame&, op::AgentKey&);
Answer arm(Frame&, op::AgentKeys&);
Answer arm(Frame&, op::AgentKeySet&);
Answer arm(Frame&, op::AgentKeyModel&);
Answer arm(Frame&, op::AgentKeyRemove&);
Answer arm(Frame&, op::AgentKeyValue&);
Answer arm(Frame&, op::BrindlepostKeys&);
Answer arm(Frame&, op::BrindlepostKeyPlan&);
Answer arm(Frame&, op::BrindlepostKeyRecord&);
Answer arm(Frame&, op::HermesModel&);
Answer arm(Frame&, op::HermesSetModel&);
// The answer of Hermes's work for those two arms: a failure that escapes the work (no memory
// left, say) is Hermes not answering, never a failed operation without a word on Hermes.
Answer hermes_work_answer(const std::function<Answer()>& work);
Answer arm(Frame&, op::KestrelmoorStatus&);
Answer arm(Frame&, op::Attention&);
Answer arm(Frame&, op::Health&);
Answer arm(Frame&, op::Bugs&);
Answer arm(Frame&, op::Statistics&);
Answer arm(Frame&, op::RouteScan&);
Answer arm(Frame&, op::ProjectBindings&);
Answer arm(Frame&, op::CodexRoute&);
Answer arm(Frame&, op::LaunchKeys&);
Answer arm(Frame&, op::Analytics&);

// session_arms.cc: sessions here: launch records, ends, dispatched runs, overflow, the launches
// list, the session tree and terminals, parking, boot resume, duty, copies, recovery and restart
// waves. The session rows, here and on every machine, are `execute_operation`'s shared reads.
Answer arm(Frame&, op::Launches&);
Answer arm(Frame&, op::LaunchEvent&);
Answer arm(Frame&, op::SessionEnd&);
Answer arm(Frame&, op::SessionEnded&);
Answer arm(Frame&, op::DispatchStatus&);
Answer arm(Frame&, op::DispatchStop&);
Answer arm(Frame&, op::StartOverflow&);
Answer arm(Frame&, op::Sessions&);
Answer arm(Frame&, op::SessionTree&);
Answer arm(Frame&, op::SessionAttach&);
Answer arm(Frame&, op::SessionTerminal&);
Answer arm(Frame&, op::McpHomes&);
Answer arm(Frame&, op::Parking&);
Answer arm(Frame&, op::BootResume&);
Answer arm(Frame&, op::Duty&);
Answer arm(Frame&, op::SessionCloseCopy&);
Answer arm(Frame&, op::Recovery&);
Answer arm(Frame&, op::RecoveryRegister&);
Answer arm(Frame&, op::RecoveryClaim&);
Answer arm(Frame&, op::RecoveryHook&);
Answer arm(Frame&, op::RecoveryFinish&);
Answer arm(Frame&, op::RecoveryContinued&);
Answer arm(Frame&, op::SessionsRestartPlan&);
Answer arm(Frame&, op::SessionsRestartApply&);
Answer arm(Frame&, op::SessionsRestartStatus&);
Answer arm(Frame&, op::SessionsRestartCancel&);

}  // namespace lanternwick::executor_arms
