// The window's operation commands past the account ones: what each builds from the page's
// arguments (the values the window fixes, the kinds of this layer) and its argument errors.
#include <gtest/gtest.h>

#include "app/commands/agent_commands.h"
#include "app/commands/command_table.h"
#include "app/commands/project_commands.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/app/commands/built_operation.h"

namespace lanternwick {
namespace {

using testing::BuildCase;
using testing::built;

TEST(WindowRows, AgentKeyAndHermesCommandsFixTheServiceAndTheSurface) {
  const BuildCase cases[] = {
      {"openrouter_status", "{}", R"({"operation":"agent_key_status","service":"openrouter","credit":true,"pool":null})"},
      {"openrouter_keys", R"({"pool":"x"})", R"({"operation":"agent_keys","service":"openrouter"})"},
      {"openrouter_save", R"({"key":"k","pool":null})",
       R"({"operation":"agent_key_set","service":"openrouter","key":"k","model":null,"pool":null,"by":"window"})"},
      {"openrouter_save", R"({"pool":"p"})",
       "invalid args `key` for command `openrouter_save`: command openrouter_save missing required key key"},
      {"openrouter_model", R"({"model":null})",
       "invalid args `model` for command `openrouter_model`: invalid type: null, expected a string"},
      {"openrouter_model", R"({"model":""})",
       R"({"operation":"agent_key_model","service":"openrouter","model":"","pool":null})"},
      {"openrouter_remove", R"({"pool":3})",
       "invalid args `pool` for command `openrouter_remove`: invalid type: integer `3`, expected a string"},
      {"openrouter_remove", "{}", R"({"operation":"agent_key_remove","service":"openrouter","pool":null,"by":"window"})"},
      {"hermes_set_model", "{}", R"({"operation":"hermes_set_model","provider":null,"model":null})"},
      {"launch_keys", R"({"agent":"hermes"})", R"({"operation":"launch_keys","agent":"hermes","folder":null})"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(WindowRows, ChainAndCeilingCommandsReadScopesExecutorsAmountsAndAnswers) {
  const BuildCase cases[] = {
      {"chains", R"({"pool":"p"})", R"({"operation":"chains","workflow":null,"pool":null,"folder":null})"},
      {"set_chain", R"({"scope":{"kind":"machine"},"executors":[]})",
       R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[],"preset":null})"},
      {"set_chain", R"({"scope":{"kind":"project","pool":"p"},"executors":[{"agent":"codex"}],"preset":"fast"})",
       R"({"operation":"set_chain","scope":{"kind":"project","pool":"p"},"executors":[{"agent":"codex"}],"preset":"fast"})"},
      {"set_chain", R"({"scope":{"kind":"Project","pool":"p"},"executors":[]})",
       "invalid args `scope` for command `set_chain`: unknown variant `Project`, expected one of `machine`, `project`, `workflow`"},
      {"set_chain", R"({"scope":{"kind":"project","pool":"p","id":"x"},"executors":[]})",
       "invalid args `scope` for command `set_chain`: unknown field `id`, expected `pool`"},
      {"set_chain", R"({"scope":{"kind":"machine"},"executors":[{"agent":"codex","model":"m"}]})",
       "invalid args `executors` for command `set_chain`: unknown field `model`, expected one of `agent`, `account_id`, `key`"},
      // The page names a scope and an executor by their members only: the operation format's
      // sequence forms and kind indexes are no window argument.
      {"set_chain", R"({"scope":["project","p"],"executors":[]})",
       "invalid args `scope` for command `set_chain`: invalid type: sequence, expected a scope object"},
      {"set_ceiling", R"({"scope":{"kind":1,"pool":"p"},"usd":5})",
       "invalid args `scope` for command `set_ceiling`: invalid type: integer `1`, expected variant identifier"},
      {"set_chain", R"({"scope":{"kind":"machine"},"executors":[["codex",null,null]]})",
       "invalid args `executors` for command `set_chain`: invalid type: sequence, expected an executor object"},
      {"set_chain", R"({"scope":{"kind":"machine"},"executors":[{"agent":"codex","key":"k","key":null}]})",
       "invalid args `executors` for command `set_chain`: duplicate field `key`"},
      {"set_ceiling", R"({"scope":{"kind":"workflow","id":"w"},"usd":null})",
       R"({"operation":"set_ceiling","scope":{"kind":"workflow","id":"w"},"usd":null,"by":"window"})"},
      {"set_ceiling", R"({"scope":{"kind":"machine"},"usd":5})",
       R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":5.0,"by":"window"})"},
      {"set_ceiling", R"({"scope":{"kind":"machine"},"usd":"5"})", kCeilingAmount},
      {"set_ceiling", R"({"scope":{"kind":"machine"}})",
       "invalid args `usd` for command `set_ceiling`: command set_ceiling missing required key usd"},
      {"answer_ceiling", R"({"id":"q1","answer":"double"})",
       R"({"operation":"answer_ceiling","id":"q1","answer":"double","by":"window"})"},
      {"answer_ceiling", R"({"id":"q1","answer":"Keep"})",
       "invalid args `answer` for command `answer_ceiling`: unknown variant `Keep`, expected `keep` or `double`"},
      {"agent_permissions", R"({"permissions":"all"})", R"({"operation":"agent_permissions","mode":"all"})"},
      {"agent_default", R"({"agent":null})", R"({"operation":"agent_default","agent":null})"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(WindowRows, GroupRepositoryAndBalanceCommands) {
  const BuildCase cases[] = {
      {"balance", R"({"add":[],"remove":[],"backupAdd":[]})", R"({"operation":"balance_status"})"},
      {"balance", R"({"add":[],"remove":[],"allNew":false})",
       R"({"operation":"balance","groups_add":[],"groups_remove":[],"all_new":false,"backup_add":[],"backup_remove":[]})"},
      {"balance", R"({"add":["a"],"backupAdd":["b"]})",
       "invalid args `remove` for command `balance`: command balance missing required key remove"},
      {"statistics", R"({"days":-1})", R"({"operation":"statistics","days":-1})"},
      {"statistics", R"({"days":2.5})",
       "invalid args `days` for command `statistics`: invalid type: floating point `2.5`, expected i64"},
      {"codex_route", "{}", R"({"operation":"codex_route","enabled":null})"},
      {"repository_map", R"({"under":[]})", R"({"operation":"repository_map","under":[]})"},
      {"github_owners", R"({"owner":"o"})", R"({"operation":"github_owners"})"},
      {"github_clone", R"({"owner":"o","name":"n"})",
       "invalid args `into` for command `github_clone`: command github_clone missing required key into"},
      {"github_clone", R"({"owner":"o","name":"n","into":"rel/ dir "})",
       R"({"operation":"github_clone","owner":"o","name":"n","into":"rel/ dir "})"},
      {"project_sources", R"({"pool":"p","sources":[]})", R"({"operation":"project_sources","pool":"p","sources":[]})"},
      {"project_sources", R"({"pool":"p","sources":["a",1]})",
       "invalid args `sources` for command `project_sources`: invalid type: integer `1`, expected a string"},
      {"project_sources", R"({"pool":"p","sources":null})",
       "invalid args `sources` for command `project_sources`: invalid type: null, expected a sequence"},
      {"remove_project", R"({"pool":"p","by":"cli"})", R"({"operation":"remove_project","pool":"p","by":"window"})"},
      {"project_switch", R"({"pool":"p"})",
       "invalid args `on` for command `project_switch`: command project_switch missing required key on"},
      {"move_root", R"({"folder":"/r","pool":"p","also":null})",
       R"({"operation":"move_root","folder":"/r","pool":"p","from":null,"also":false})"},
      {"project_add_accounts", R"({"pool":"p","accounts":[]})",
       R"({"operation":"project_edit","pool":"p","name":null,"add_accounts":[],"remove_accounts":[],"add_folders":[],"remove_folders":[],"organization":null,"organizations":null,"move_accounts":false})"},
      {"organization_assign", R"({"account":"a","team":null})",
       R"({"operation":"organization_assign","account":"a","choice":null,"organizations":null,"team":false})"},
      {"organization_edit", R"({"id":"o"})", R"({"operation":"organization_edit","id":"o","name":null,"domains":null})"},
      {"organization_add", R"({"name":"n"})",
       "invalid args `domains` for command `organization_add`: command organization_add missing required key domains"},
      {"save_project", R"({"name":"n","folders":["/f"],"accountIds":[]})",
       R"({"operation":"save_project","pool":null,"name":"n","folders":["/f"],"account_ids":[],"base_folders":null,"organization":null,"organizations":null,"move_accounts":false})"},
      {"set_project_rule", R"({"path":"/f","accountId":"a","target":"t","enabled":true,"expiresAt":-5})",
       R"({"operation":"set_project_rule","path":"/f","account_id":"a","target":"t","enabled":true,"expires_at":-5})"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(WindowRows, SuggestionAndModelListCommandsTakeTheFolderAsThePageSentIt) {
  const BuildCase cases[] = {
      {"accept_project_suggestion", "{}",
       "invalid args `folder` for command `accept_project_suggestion`: command accept_project_suggestion missing "
       "required key folder"},
      {"dismiss_project_suggestion", R"({"folder":3})",
       "invalid args `folder` for command `dismiss_project_suggestion`: invalid type: integer `3`, expected a string"},
      {"accept_project_suggestion", R"({"folder":null})",
       "invalid args `folder` for command `accept_project_suggestion`: invalid type: null, expected a string"},
      {"accept_project_suggestion", R"({"folder":"/p  "})", R"({"operation":"project_suggestion_accept","folder":"/p  "})"},
      {"dismiss_project_suggestion", R"({"folder":" rel/p"})",
       R"({"operation":"project_suggestion_dismiss","folder":" rel/p"})"},
      {"dismiss_project_suggestion", R"({"folder":""})", R"({"operation":"project_suggestion_dismiss","folder":""})"},
      {"project_suggestions", R"({"folder":"/p","pool":3})", R"({"operation":"project_suggestions"})"},
      {"openrouter_models", R"({"pool":"p","refresh":true})", R"({"operation":"openrouter_models"})"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(WindowRows, SessionSignInKimiAndMachineCommands) {
  const BuildCase cases[] = {
      {"session_end", R"({"launchId":"l","target":null})", R"({"operation":"session_end","launch_id":"l","target":null})"},
      {"capacity", R"({"clear":true})",
       R"({"operation":"capacity","cap":null,"clear":true,"board":null,"board_default":false,"by":"person","reason":null})"},
      {"capacity", R"({"clear":null})",
       "invalid args `clear` for command `capacity`: invalid type: null, expected a boolean"},
      {"session_attach", R"({"launchId":"l"})", R"({"operation":"session_attach","launch_id":"l","target":null})"},
      {"sessions", R"({"all":true})", R"({"operation":"sessions","all":false})"},
      {"duty", "{}",
       R"({"operation":"duty","on":null,"stuck_minutes":null,"waiting_minutes":null,"idle_minutes":null,"max_age_hours":null,"run":false,"dry_run":false})"},
      {"duty", R"({"on":true,"run":true,"dryRun":true,"stuckMinutes":20})",
       R"({"operation":"duty","on":true,"stuck_minutes":null,"waiting_minutes":null,"idle_minutes":null,"max_age_hours":null,"run":true,"dry_run":false})"},
      {"duty", R"({"run":null})",
       R"({"operation":"duty","on":null,"stuck_minutes":null,"waiting_minutes":null,"idle_minutes":null,"max_age_hours":null,"run":false,"dry_run":false})"},
      {"boot_resume", R"({"on":false})", R"({"operation":"boot_resume","on":false})"},
      {"boot_resume", "{}", R"({"operation":"boot_resume","on":null})"},
      {"sessions_restart_plan", R"({"callerPid":7})", R"({"operation":"sessions_restart_plan","caller_pid":null})"},
      {"sessions_restart_apply", R"({"digest":"d","reason":"r","callerPid":7})",
       R"({"operation":"sessions_restart_apply","digest":"d","reason":"r","caller_pid":null})"},
      {"sessions_restart_apply", R"({"digest":"d"})",
       "invalid args `reason` for command `sessions_restart_apply`: command sessions_restart_apply missing required key reason"},
      {"sessions_restart_status", "{}", R"({"operation":"sessions_restart_status","wave":null})"},
      {"sessions_restart_cancel", R"({"wave":"w"})", R"({"operation":"sessions_restart_cancel","wave":"w"})"},
      {"dispatch_stop", R"({"launchId":"l","target":"box"})", R"({"operation":"dispatch_stop","launch_id":"l"})"},
      {"dispatch_stop", R"({"launchId":"l","ifGone":true})",
       R"({"operation":"dispatch_stop","launch_id":"l","if_gone":true})"},
      {"dispatch_stop", R"({"launchId":"l","ifGone":null})", R"({"operation":"dispatch_stop","launch_id":"l"})"},
      {"begin_login", R"({"provider":"codex","label":"","pool":"p"})",
       R"({"operation":"begin_login","provider":"codex","label":"","pool":"p","headless":false})"},
      {"begin_login", R"({"provider":{"codex":null},"label":"L","pool":"p"})",
       "invalid args `provider` for command `begin_login`: invalid type: map, expected a string"},
      {"login_status", R"({"login_id":"x"})",
       "invalid args `loginId` for command `login_status`: command login_status missing required key loginId"},
      {"own_sign_in", R"({"on":false})", R"({"operation":"own_sign_in","on":false})"},
      {"probe_usage", R"({"id":"a"})", R"({"operation":"usage","id":"a"})"},
      {"kimi_launch", R"({"id":"k","working_directory":"/w"})",
       "invalid args `workingDirectory` for command `kimi_launch`: command kimi_launch missing required key workingDirectory"},
      {"kimi_login_begin", R"({"label":"L"})",
       "invalid args `region` for command `kimi_login_begin`: command kimi_login_begin missing required key region"},
      {"kimi_remove", R"({"id":""})", R"({"operation":"kimi_remove","id":""})"},
      {"launch_agent", R"({"agent":"hermes","pool":"p","workingDirectory":"/w","effort":"high"})",
       R"({"operation":"launch_agent","agent":"hermes","pool":"p","working_directory":"/w","via":"proxy","model":null,"key":null,"effort":null})"},
      {"launch_agent", R"({"agent":"hermes","pool":"p","workingDirectory":"/w","via":{"anthropic":null}})",
       R"({"operation":"launch_agent","agent":"hermes","pool":"p","working_directory":"/w","via":"anthropic","model":null,"key":null,"effort":null})"},
      {"recall_account", R"({"id":"a","from":"   ","pool":""})",
       R"({"operation":"recall_account","id":"a","from":null,"pool":null,"remote_id":null,"program":null,"remote_data_dir":null,"decision":null})"},
      {"recall_account", R"({"id":"a","from":" m1 "})",
       R"({"operation":"recall_account","id":"a","from":" m1 ","pool":null,"remote_id":null,"program":null,"remote_data_dir":null,"decision":null})"},
      {"machines", R"({"live":"yes"})",
       R"(invalid args `live` for command `machines`: invalid type: string "yes", expected a boolean)"},
      {"restore_backup", R"({"file":""})", R"({"operation":"restore_backup","file":""})"},
      {"remote_status", R"({"target":"peer","program":"/tmp/x"})",
       R"({"operation":"remote_status","target":"peer","program":null,"remote_data_dir":null})"},
      {"feed", "{}", R"({"operation":"feed_status"})"},
      {"feed", R"({"pool":null})", R"({"operation":"feed_status"})"},
      {"feed", R"({"on":false})",
       R"({"operation":"feed","pool":null,"on":false,"priority":null,"ready":null,"lookahead_minutes":null,"critical_add":[],"critical_remove":[],"grace_minutes":null})"},
      {"feed", R"({"priority":-1})",
       "invalid args `priority` for command `feed`: invalid value: integer `-1`, expected u32"},
      {"receive_handover", R"({"record":{"a":1},"signer":"  ","apply":true})",
       R"({"operation":"receive_handover","record":{"a":1},"signer":null,"apply":true,"headless":false})"},
      {"remote_status", "{}",
       "invalid args `target` for command `remote_status`: command remote_status missing required key target"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(ProjectRoots, GroupsComeFromTheSnapshotsProjectsAndALaterSamePoolReplacesAnEarlier) {
  auto snapshot = json::read_strict(
      R"({"projects":[{"pool":"p","folders":["/nowhere/a",3,{"x":1}]},7,{"folders":["/nowhere/b"]},{"pool":"p","folders":[]}]})");
  ASSERT_TRUE(snapshot.ok());
  const auto groups = snapshot_group_folders(*snapshot);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].first, "p");
  EXPECT_EQ(groups[0].second, std::vector<std::string>{"/nowhere/a"});
  EXPECT_EQ(groups[1].first, "");
  EXPECT_TRUE(groups[1].second.empty());
  EXPECT_EQ(groups[2].first, "");
  EXPECT_EQ(json::write_value(project_roots_answer({groups[0], groups[3]})), R"({"p":[]})");
  for (const char* other : {R"({"projects":{}})", "[]", "{}"}) {
    EXPECT_TRUE(snapshot_group_folders(*json::read_strict(other)).empty()) << other;
  }
}

}  // namespace
}  // namespace lanternwick
