// The commands the window process answers itself.
#include <gtest/gtest.h>

#include "app/commands/native_language.h"
#include "app/commands/updates.h"
#include "app/commands/window_commands.h"
#include "core/programs/installed_copy.h"
#include "core/log/event_log.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/operation_classes.h"
#include "tests/app/app_fixture.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

using testing::AppFixture;
using WindowCommands = AppFixture;

TEST_F(WindowCommands, FrontendReadyReportsAndEndsOnlyASmokeTest) {
  EXPECT_EQ(call("frontend_ready").text(), "null");
  EXPECT_EQ(printed_, "");
  EXPECT_FALSE(shell_->exit_status);

  make_app(/*smoke=*/true);
  shell_->window_shown = true;
  shell_->tray = false;
  EXPECT_EQ(call("frontend_ready").text(), "null");
  EXPECT_EQ(printed_, std::string("LANTERNWICK_WINDOW visible\nLANTERNWICK_TRAY missing\nLANTERNWICK_FRONTEND_READY ") +
                          kLanternwickVersion + "\n");
  EXPECT_EQ(shell_->exit_status, 0);
  EXPECT_EQ(app_.stop_origin->get(), StopOrigin::smoke);
  EXPECT_FALSE(service_running());
}

TEST_F(WindowCommands, ReportProblemLogsOnlyTheKnownPairs) {
  const size_t before = testing::process_log_text().size();
  EXPECT_EQ(call("report_problem", R"({"kind":"js_error","code":"type_error"})").text(), "null");
  EXPECT_EQ(call("report_problem", R"({"kind":"ui_stall","code":"error"})").text(), kProblemNotRecognised);
  EXPECT_EQ(call("report_problem", R"({"kind":"JS_ERROR","code":"error"})").text(), kProblemNotRecognised);
  EXPECT_EQ(call("report_problem", R"({"kind":"ipc_timeout"})").code(), kInvalidArgsCode);
  const std::string log = testing::process_log_text().substr(before);
  EXPECT_NE(log.find(R"("code":"js_error_type")"), std::string::npos) << log;
  EXPECT_EQ(log.find("renderer_problem"), log.rfind("renderer_problem")) << log;
}

TEST_F(WindowCommands, OrvaneLinkBuildsTheLinkAndHandsItToTheOpener) {
  struct Case {
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"kind":"new","folder":"/Users/a/web-app/","runner":"codex"})",
       R"({"opened":"orvane://session/new?project=web-app&runner=codex&from=orvane-lanternwick"})"},
      {R"({"kind":{"new":null},"folder":"/srv/api:v2"})",
       R"({"opened":"orvane://session/new?project=api:v2&from=orvane-lanternwick"})"},
      {R"({"kind":"open","session":"abc.1","runner":"ignored!"})",
       R"({"opened":"orvane://session/open?session=abc.1&from=orvane-lanternwick"})"},
      {R"({"kind":"continue","session":"s-1_2"})",
       R"({"opened":"orvane://session/continue?session=s-1_2&from=orvane-lanternwick"})"},
      {R"({"kind":"open","session":"a:b"})", kOrvaneSession},
      {R"({"kind":"open"})", kOrvaneSession},
      {R"({"kind":"new","folder":"/a/web-app","runner":"Codex"})", kOrvaneRunner},
      {R"({"kind":"new","folder":"/a/my app"})", kOrvaneFolderName},
      {R"({"kind":"open","folder":"/a/my app","session":"s"})", kOrvaneFolderName},
      {R"({"kind":"new","folder":"/a/.."})", kOrvaneFolderName},
      {R"({"kind":"new","folder":"/"})", kOrvaneFolderName},
      {R"({"kind":"new","folder":"/a/b&c=d"})", kOrvaneFolderName},
      {R"({"kind":"new"})", kOrvaneFolderName},
      {R"({"kind":"close","session":"s"})",
       "invalid args `kind` for command `orvane_link`: unknown variant `close`, expected one of `new`, `open`, `continue`"},
  };
  size_t opened = 0;
  for (const Case& c : cases) {
    auto answer = call("orvane_link", c.args);
    EXPECT_EQ(answer.text(), c.expected) << c.args;
    if (answer.answer.ok()) {
      EXPECT_EQ(shell_->opened.size(), ++opened) << c.args;
    }
  }
  EXPECT_EQ(shell_->opened.size(), opened);
  shell_->opener_missing = true;
  EXPECT_EQ(call("orvane_link", R"({"kind":"open","session":"s"})").text(), kOrvaneNotOpened);
}

TEST_F(WindowCommands, SetLanguageTakesOnlyLowerCaseRuAsRussian) {
  for (const char* locale : {"RU", "ru-RU", "en"}) {
    EXPECT_EQ(call("set_language", std::string(R"({"locale":")") + locale + R"("})").text(), "null");
    EXPECT_FALSE(app_.language->russian()) << locale;
    EXPECT_EQ(shell_->tray_menu.front().label, "Open Lanternwick");
  }
  call("set_language", R"({"locale":"ru"})");
  EXPECT_TRUE(app_.language->russian());
  EXPECT_EQ(shell_->tray_menu,
            (TrayMenu{{"open", "Открыть Lanternwick"}, kTraySeparator, {"quit", "Завершить Lanternwick"}}));
}

TEST_F(WindowCommands, LoginItemInASmokeTestIsUnavailable) {
  make_app(/*smoke=*/true);
  shell_->login_item_available = true;
  EXPECT_EQ(call("login_item").text(), R"({"available":false,"enabled":false})");
  EXPECT_EQ(call("set_login_item", R"({"enabled":true})").text(), kInstalledAppOnly);
  EXPECT_FALSE(shell_->login_item_enabled);
}

TEST_F(WindowCommands, SetAutoUpdateChangesNothingInABuildWithoutUpdates) {
  EXPECT_EQ(call("set_auto_update", R"({"enabled":"on"})").code(), kInvalidArgsCode);
  EXPECT_EQ(call("set_auto_update", R"({"enabled":true})").text(), kUpdatesDevBuild);
}

TEST(NativeLanguage, RussianWhenTheFirstPreferredLanguageIsRussian) {
  struct Case {
    std::vector<std::string> languages;
    bool russian;
  };
  const Case cases[] = {
      {{"ru-RU"}, true}, {{"ru_RU.UTF-8", "ru", "C"}, true}, {{"RU"}, true}, {{" ru "}, true}, {{"ru.KOI8-R"}, true},
      {{"rus"}, false},  {{"uk-UA"}, false},                  {{""}, false},  {{"en_US", "ru_RU"}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefers_russian(c.languages), c.russian) << (c.languages.empty() ? "(none)" : c.languages[0]);
  }
  int asked = 0;
  NativeLanguage language([&] { return ++asked, true; });
  EXPECT_TRUE(language.russian());
  EXPECT_TRUE(language.russian());
  EXPECT_EQ(asked, 1);
  language.set_russian(false);
  EXPECT_FALSE(language.russian());
}

TEST(InstalledCopy, LinksTheBundledToolIntoTheHomeFolderOnce) {
  testing::TempDir home;
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.path().string();
    return std::nullopt;
  };
  const auto folder = home.path() / ".local" / "lib" / "orvane-lanternwick";
  std::filesystem::create_directories(folder);
  home.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "app");
  const auto executable = folder / "orvane-lanternwick";
  EXPECT_EQ(link_cli_command(executable, env).message(), kNoBundledTool);
  EXPECT_EQ(link_cli_command(home.path() / "elsewhere", env).message(), kNoBundledTool);

  home.write(".local/lib/orvane-lanternwick/lanternwick", "tool");
  const auto link = home.path() / ".local" / "bin" / "lanternwick";
  auto linked = link_cli_command(executable, env);
  ASSERT_TRUE(linked.ok()) << linked.message();
  EXPECT_EQ(json::write_value(*linked), R"({"linked_cli":")" + link.string() + R"("})");
  EXPECT_EQ(std::filesystem::read_symlink(link), folder / "lanternwick");
  EXPECT_TRUE(link_cli_command(executable, env).ok());

  // A relative link that leads to the tool is already right and stays as it is.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("../lib/orvane-lanternwick/lanternwick", link);
  EXPECT_TRUE(link_cli_command(executable, env).ok());
  EXPECT_EQ(std::filesystem::read_symlink(link), "../lib/orvane-lanternwick/lanternwick");
  // An earlier copy's link, dangling since that copy went, is replaced.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(home.path() / "gone" / "lanternwick", link);
  linked = link_cli_command(executable, env);
  ASSERT_TRUE(linked.ok()) << linked.message();
  EXPECT_EQ(std::filesystem::read_symlink(link), folder / "lanternwick");

  // A link to another program is the person's: refused and left as it is.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/bin/true", link);
  EXPECT_EQ(link_cli_command(executable, env).message(), kToolLinkElsewhere);
  EXPECT_EQ(std::filesystem::read_symlink(link), "/bin/true");
  std::filesystem::remove(link);
  home.write(".local/bin/lanternwick", "mine");
  EXPECT_EQ(link_cli_command(executable, env).message(), kToolLinkNotALink);
  EXPECT_EQ(testing::TempDir::read(link), "mine");
}

}  // namespace
}  // namespace lanternwick
