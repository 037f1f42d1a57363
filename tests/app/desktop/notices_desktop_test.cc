// The notices loop with the GTK shell in this process, posting to a notification server on the
// private session bus: the ceiling and folder notices in English, then in Russian after the page's
// `set_language`, with names reaching a markup-reading server as text.
#include <gtest/gtest.h>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/run/suggestions_loop.h"
#include "app/shell/gtk/gtk_desktop_shell.h"
#include "base/json/json_reader.h"
#include "core/credentials/credential_storage.h"
#include "runtime/service/service.h"
#include "tests/app/desktop/fake_session_services.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::ShownNotice;

constexpr int64_t kStart = 1'700'000'000;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// What the operation runner answers the loop: `ceilings` and `project_suggestions` as set.
struct Canned {
  std::mutex mutex;
  json::Value ceilings;
  json::Value suggestions;
};

Task<Result<json::Value>> canned_answer(std::shared_ptr<Canned> canned, Operation operation) {
  std::lock_guard lock(canned->mutex);
  co_return operation.get<op::Ceilings>() != nullptr ? canned->ceilings : canned->suggestions;
}

TEST(Notices, ReachTheServerInThePagesLanguageWithNamesAsText) {
  testing::FakeSessionServices server;
  ASSERT_TRUE(server.ready());
  testing::TempDir dir;
  auto started = AsyncRuntime::start({.worker_threads = 2});
  ASSERT_TRUE(started.ok());
  std::unique_ptr<AsyncRuntime> runtime = std::move(started).value();

  AppContext app;
  ServiceSlot::Options slot;
  slot.data_folder = dir.path() / "data";
  slot.starter = [](std::filesystem::path folder) -> Task<Result<ServiceHandle>> {
    std::shared_ptr<CredentialStorage> storage = std::make_shared<MemoryCredentialStorage>();
    co_return co_await boot_service(std::move(folder), std::move(storage));
  };
  app.slot = std::make_shared<ServiceSlot>(std::move(slot));
  app.runtime = runtime.get();
  app.stop_origin = std::make_shared<StopOriginCell>();
  app.language = std::make_shared<NativeLanguage>([] { return false; });

  auto canned = std::make_shared<Canned>();
  ManualClock clock(kStart);
  std::vector<ShownNotice> english;
  std::vector<ShownNotice> russian;
  std::vector<ShownNotice> plain;

  std::shared_ptr<GtkDesktopShell> shell;
  GtkShellOptions options;
  options.smoke = true;  // no single-instance guard
  options.page = &packaged_page();
  options.on_call = [&app](CommandCall call) { return invoke_handler(std::move(call), app); };
  options.on_ready = [&] {
    if (!runtime->block_on(app.slot->ensure_account_service()).ok()) {
      ADD_FAILURE() << "the account service did not start";
      shell->exit(1);
      return;
    }
    SuggestionsSources sources;
    sources.run_operation = [canned](Operation operation, std::shared_ptr<RuntimeState>) {
      return canned_answer(canned, std::move(operation));
    };
    sources.clock = &clock;
    SuggestionsLoop loop(app, std::move(sources));
    // One round: new answers, "spend.json" changed, five minutes on, one pass.
    int round = 0;
    const auto pass_with = [&](const std::string& ceiling_id, const std::string& folder, const std::string& name) {
      {
        std::lock_guard lock(canned->mutex);
        canned->ceilings = parse(R"({"questions":[{"id":")" + ceiling_id +
                                 R"(","usd":1234.5,"reached_at":1700000000,"scope":{"kind":"machine"}}]})");
        canned->suggestions = parse(R"({"added":[{"folder":")" + folder + R"(","name":")" + name +
                                    R"(","project":"Team \"A\"","first_seen":1700000000}]})");
      }
      dir.write("data/spend.json", std::string(static_cast<size_t>(++round), 'x'));
      clock.advance(std::chrono::seconds(300));
      runtime->block_on(loop.pass());
    };
    dir.write("data/spend.json", "");
    runtime->block_on(loop.pass());  // the first look at "spend.json"

    pass_with("c1", "/w/1", "<b>&x");
    english = server.wait_for_notices(2);

    CommandCall language{"set_language", parse(R"({"locale":"ru"})"), AnswerChannel([](CommandAnswer) {})};
    EXPECT_TRUE(invoke_handler(std::move(language), app));
    pass_with("c2", "/w/2", "<i>'y'");
    russian = server.wait_for_notices(4);

    // A server that shows bodies as they are gets them unescaped.
    server.set_body_markup(false);
    app.language->set_russian(false);
    pass_with("c3", "/w/3", "<b>&z");
    plain = server.wait_for_notices(6);
    shell->exit(0);
  };
  shell = GtkDesktopShell::create(std::move(options));
  app.shell = shell;
  char name[] = "desktop_tests";
  char* argv[] = {name, nullptr};
  shell->run(1, argv);

  EXPECT_EQ(english, (std::vector<ShownNotice>{
                {"Spending ceiling reached",
                 "Daily ceiling $1,234.50 for this computer reached. Double it or keep it in Lanternwick."},
                {"Folder added to a group", "&lt;b&gt;&amp;x is now part of Team &quot;A&quot;."}}));
  ASSERT_EQ(russian.size(), 4u);
  EXPECT_EQ(std::vector<ShownNotice>(russian.begin() + 2, russian.end()),
            (std::vector<ShownNotice>{
                {"Потолок расходов достигнут",
                 "Дневной потолок этого компьютера ($1,234.50) достигнут. Удвойте его или оставьте прежним в "
                 "Lanternwick."},
                {"Папка добавлена в группу", "&lt;i&gt;&apos;y&apos; теперь в группе Team &quot;A&quot;."}}));
  ASSERT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain[5], (ShownNotice{"Folder added to a group", "<b>&z is now part of Team \"A\"."}));

  auto handle = runtime->block_on(app.slot->take_running_service());
  if (handle) runtime->block_on(stop_account_service(std::move(*handle)));
}

}  // namespace
}  // namespace lanternwick
