#include "runtime/operations/operation_classes.h"

#include <algorithm>
#include <array>

namespace lanternwick {
namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 21> kReads = {
    "snapshot",      "status",       "current_accounts", "usage",   "dispatch_status",         "seats",
    "machines",      "session_tree", "session_rows",     "session_rows_everywhere", "attention", "bugs",
    "given_accounts", "sessions",    "launches",         "statistics", "recovery", "agents_overview",
    "forecast",      "handovers",    "health"};

constexpr std::array<std::string_view, 106> kDirect = {
    "snapshot", "usage", "status", "current_accounts", "monitor_status", "surrender_delegated", "lend_account",
    "lend_return", "watchdog", "launch_account", "start_overflow", "dispatch_stop", "session_ended",
    "dispatch_status", "seats", "remote_status", "settings_sync", "targets", "remote_check",
    "surrender_account", "recall_account", "machines", "session_tree", "session_rows",
    "session_rows_everywhere", "session_attach", "session_terminal", "session_continue",
    "sessions_restart_plan", "sessions_restart_apply", "sessions_restart_status",
    "sessions_restart_cancel", "session_end", "capacity", "duty", "parking", "boot_resume",
    "session_close_copy", "attention", "bugs", "given_accounts", "mcp_homes", "machines_adopt",
    "machine_place", "machine_forget", "machine_prove", "machine_trust", "machine_keys", "send_account",
    "login_status", "pending_logins", "resolve_project", "provenance", "sessions", "launch_event",
    "launches", "app", "analytics", "organizations", "kestrelmoor_status", "kestrelmoor_connect",
    "kestrelmoor_cancel", "kestrelmoor_sync", "kestrelmoor_disconnect", "github_owners",
    "github_repositories", "github_clone", "inbox_set", "inbox_status", "inbox_remove",
    "repository_map", "settings_export", "settings_signer", "statistics", "agent_catalog",
    "agent_connect", "agent_key", "agent_key_status", "agent_keys", "agent_key_value", "recovery",
    "recovery_hook", "recovery_continued", "project_suggestions", "project_bindings", "route_scan",
    "agents_overview", "balance_status", "feed_status", "forecast", "continuity", "openrouter_models",
    "handovers", "handover_take", "chains", "ceilings", "anthropic_keys", "health", "launch_keys",
    "anthropic_key_value", "hermes_model", "kimi_accounts", "kimi_login_status", "kimi_receive",
    "kimi_surrender", "backups"};

constexpr std::array<std::string_view, 2> k600 = {"recall_account", "send_account"};
// A dispatch may read its workflow for a minute before it starts its agent.
constexpr std::array<std::string_view, 7> k420 = {"start_overflow", "dispatch",     "remote_status",
                                                  "settings_sync",  "remote_check", "organization_assign",
                                                  "kestrelmoor_connect"};
constexpr std::array<std::string_view, 7> k180 = {"save_project", "remove_project", "group_switch", "project_edit",
                                                  "move_account", "move_root",      "repository_map"};
constexpr std::array<std::string_view, 10> k120 = {"launch",   "continue",           "session_tree",
                                                   "session_rows", "session_rows_everywhere", "capacity",
                                                   "duty",     "session_close_copy", "machines_adopt",
                                                   "machine_place"};

// The arms this build carries.
constexpr auto kBuilt = std::to_array<std::string_view>({
    "current_accounts",   "capture_current", "activate_native",     "own_sign_in",
    "usage_mode",         "watchdog",      "update",              "remove",
    "select",
    "launch",             "launch_account",  "continue",     "continue_to_console",
    "session_end",        "session_ended",   "dispatch",        "dispatch_stop",   "dispatch_status",     "seats",
    "start_overflow",
    "session_attach",     "session_terminal",
    "sessions",           "session_tree",    "session_rows",
    "launched",           "revealed",        "launch_agent",        "launches",        "launch_event",
    "snapshot",           "status",        "monitor_status",      "add",
    "organizations",      "organization_add", "organization_edit", "organization_remove",
    "organization_isolate", "organization_assign", "save_project", "remove_project",
    "group_switch",       "project_edit",  "set_project_rule",    "remove_project_rule",
    "resolve_project",    "provenance",    "analytics",    "set_policy",    "assign",              "set_subscriptions_only",
    "add_delegated",      "lease_delegated",  "backups",             "backup_now",
    "settings_signer",    "settings_export", "settings_import", "settings_sync",
    "machines",           "targets",       "session_rows_everywhere",
    "hand_over",          "receive_handover",
    "inbox_set",          "inbox_status",  "inbox_remove",
    "machine_keys",       "machine_trust", "machine_prove",  "remote_status",  "remote_check",
    "machine_forget",     "machines_adopt", "machine_place",
    "restore_backup",     "usage",         "begin_login",         "login_status",
    "submit_login_code",  "finish_login",  "cancel_login",        "pending_logins",
    "agent_catalog",
    "chains",             "set_chain",
    "ceilings",           "set_ceiling",   "answer_ceiling",      "on_operators_word",
    "forecast",           "continuity",
    "agent_connect",
    "agents_overview",    "agent_enable",  "agent_default",       "agent_permissions",
    "import_claude_swap",
    "anthropic_keys",     "anthropic_key_set", "anthropic_key_model", "anthropic_key_remove", "anthropic_key_value",
    "agent_key",          "agent_keys",    "agent_key_set",       "agent_key_model",
    "agent_key_remove",   "agent_key_value", "agent_key_status",
    "openrouter_models",
    "hermes_model",       "hermes_set_model",
    "brindlepost_keys",   "brindlepost_key_plan", "brindlepost_key_record",
    "kestrelmoor_status", "kestrelmoor_sync", "kestrelmoor_disconnect",
    "kestrelmoor_connect", "kestrelmoor_cancel",
    "attention",          "health",
    "route_scan",         "route_migrate", "route_pin",           "project_bindings",
    "rotate_pool_capability", "codex_route", "launch_keys",
    "balance",            "balance_status",  "feed_status",         "feed",
    "apply_project",      "move_account",  "move_root",           "repository_map",
    "github_owners",      "github_repositories", "github_clone",
    "kimi_accounts",      "kimi_login_begin", "kimi_login_status",  "kimi_login_finish",
    "kimi_login_cancel",  "kimi_sign_in_again", "kimi_launch",      "kimi_rename",
    "kimi_remove",        "kimi_receive",  "kimi_surrender",      "send_account",
    "recall_account",     "session_close_copy", "duty",
    "mcp_homes",
    "capacity",           "recovery_finish", "recovery_continued",
    "recovery",           "recovery_register", "recovery_claim", "recovery_hook",
    "parking",            "session_continue",   "boot_resume",
    "sessions_restart_plan", "sessions_restart_apply", "sessions_restart_status", "sessions_restart_cancel",
    "statistics",         "bugs",
    "project_suggestions", "project_suggest", "project_suggestion_accept", "project_suggestion_dismiss",
    "project_sources",
    "app",
    "handovers",          "handover_setting", "handover_take", "given_accounts",
    "surrender_delegated", "remove_delegated", "surrender_account", "lend_account", "lend_return",
});

}  // namespace

bool is_read_operation(const Operation& operation) {
  const Operation* current = &operation;
  while (const auto* revealed = current->get<op::Revealed>()) {
    if (revealed->inner.empty()) return false;
    current = &revealed->inner;
  }
  if (const auto* capacity = current->get<op::Capacity>()) {
    return !capacity->cap && !capacity->board && !capacity->group_cap && !capacity->clear &&
           !capacity->board_default && !capacity->group_clear && !capacity->enforce;
  }
  return listed(kReads, current->wire_name());
}

std::chrono::seconds control_deadline(const Operation& operation) {
  const Operation* current = &operation;
  if (const auto* revealed = current->get<op::Revealed>(); revealed && !revealed->inner.empty()) {
    current = &revealed->inner;
  } else if (const auto* word = current->get<op::OnOperatorsWord>(); word && !word->inner.empty()) {
    current = &word->inner;
  }
  if (const auto* launched = current->get<op::Launched>(); launched && !launched->inner.empty()) {
    current = &launched->inner;
  }
  const std::string_view name = current->wire_name();
  if (listed(k600, name)) return std::chrono::seconds(600);
  if (listed(k420, name)) return std::chrono::seconds(420);
  if (const auto* targets = current->get<op::Targets>(); targets && targets->probe) return std::chrono::seconds(420);
  // Another machine's proof and end, each over ssh.
  if (const auto* end = current->get<op::SessionEnd>(); end && end->target) return std::chrono::seconds(420);
  if (listed(k180, name)) return std::chrono::seconds(180);
  if (listed(k120, name)) return std::chrono::seconds(120);
  if (const auto* machines = current->get<op::Machines>(); machines && machines->live) return std::chrono::seconds(120);
  return std::chrono::seconds(30);
}

bool is_direct_operation(const Operation& operation) { return listed(kDirect, operation.wire_name()); }

bool is_launching_operation(const Operation& operation) {
  if (const auto* session = operation.get<op::SessionContinue>()) return session->hosted;
  const std::string_view name = operation.wire_name();
  return name == "launch" || name == "continue" || name == "dispatch" || name == "continue_to_console" ||
         name == "launch_agent" || name == "kimi_launch";
}

bool is_operation_built(const Operation& operation) { return listed(kBuilt, operation.wire_name()); }

}  // namespace lanternwick
