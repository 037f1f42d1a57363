// The suggestions and notices loop against a real account service on a temporary data folder, with
// the operation runner's answers canned and the clock set by hand: which events and notices each
// pass sends, and what it announces only once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <limits>

#include "app/run/suggestions_loop.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/rules/project_suggestions.h"
#include "core/store/account_store.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/monitor/project_folders_step.h"
#include "runtime/state/runtime_state.h"
#include "tests/app/app_fixture.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kStart = 1'700'000'000;

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(FormatUsd, RoundsHalfAwayFromZeroAndGroupsThousands) {
  const std::pair<double, const char*> cases[] = {
      {1234.5, "$1,234.50"},
      {-0.125, "-$0.13"},
      {0.125, "$0.13"},
      {0, "$0.00"},
      {0.07, "$0.07"},
      {999.999, "$1,000.00"},
      {1234567.891, "$1,234,567.89"},
      {-100, "-$100.00"},
      {std::nan(""), "$0.00"},
      {1e30, "$92,233,720,368,547,758.07"},
      {-1e30, "-$92,233,720,368,547,758.08"},
      {std::numeric_limits<double>::infinity(), "$92,233,720,368,547,758.07"},
  };
  for (const auto& [dollars, text] : cases) EXPECT_EQ(format_usd(dollars), text) << dollars;
}

TEST(FolderNotices, RecentItemsAndFoldersNotYetAnnounced) {
  const json::Value answer = parse(R"({"added":[
      {"folder":"/a","name":"a","project":"A","first_seen":1699999400},
      {"folder":"/old","name":"old","project":"A","first_seen":1699999399},
      {"folder":"/b","name":"b","pool":"pool-b","first_seen":1700000100},
      {"folder":"/c","first_seen":"1700000000"},
      {"name":"no folder","first_seen":1700000000},
      {"folder":"/a","name":"again","project":"A","first_seen":1700000000},
      {"folder":"/d","first_seen":1700000000}]})");
  const auto recent = recent_items(answer, "added", kStart);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_TRUE(recent_items(answer, "removed", kStart).empty());
  EXPECT_TRUE(recent_items(parse(R"({"added":{}})"), "added", kStart).empty());
  EXPECT_TRUE(recent_items(parse("[]"), "added", kStart).empty());

  std::set<std::string> announced = {"/b"};
  EXPECT_EQ(fresh_folder_notices(recent, announced),
            (std::vector<FolderNotice>{{"a", "A"}, {"", ""}}));
  EXPECT_EQ(announced, (std::set<std::string>{"/a", "/b", "/d"}));
  EXPECT_TRUE(fresh_folder_notices(recent, announced).empty());
}

// The operation runner's answers: an answer per operation, or a refusal while none is set.
struct Canned {
  std::optional<json::Value> ceilings;
  std::optional<json::Value> suggestions;
  std::atomic<int> ceilings_runs{0};
  std::atomic<int> suggestions_runs{0};
};

Task<Result<json::Value>> canned_answer(std::shared_ptr<Canned> canned, Operation operation) {
  const bool ceilings = operation.get<op::Ceilings>() != nullptr;
  ++(ceilings ? canned->ceilings_runs : canned->suggestions_runs);
  const std::optional<json::Value>& answer = ceilings ? canned->ceilings : canned->suggestions;
  if (!answer) co_return Error{"refused"};
  co_return *answer;
}

class NoticesLoop : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    service_ = runtime_->block_on(app_.slot->ensure_account_service()).value();
    loop_ = std::make_unique<SuggestionsLoop>(app_, sources());
  }

  SuggestionsSources sources() {
    SuggestionsSources sources;
    sources.run_operation = [canned = canned_](Operation operation, std::shared_ptr<RuntimeState>) {
      return canned_answer(canned, std::move(operation));
    };
    sources.suggestions_counter = [this](const RuntimeState&) { return counter_.load(); };
    sources.shell_hook_notice = [this](const RuntimeState&) -> std::optional<json::Value> {
      std::lock_guard lock(hook_mutex_);
      return hook_;
    };
    sources.clock = &clock_;
    return sources;
  }

  void pass() { runtime_->block_on(loop_->pass()); }

  // The events and notices sent since the last look.
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : shell_->events) {
      EXPECT_EQ(json::write_value(payload), "0");
      names.push_back(name);
    }
    shell_->events.clear();
    return names;
  }
  std::vector<std::pair<std::string, std::string>> notices() { return std::exchange(shell_->notices, {}); }

  void write(const std::string& name, const std::string& text) { dir_.write("data/" + name, text); }

  ManualClock clock_{kStart};
  std::shared_ptr<RuntimeState> service_;
  std::shared_ptr<Canned> canned_ = std::make_shared<Canned>();
  std::atomic<uint64_t> counter_{0};
  std::mutex hook_mutex_;
  std::optional<json::Value> hook_;
  std::unique_ptr<SuggestionsLoop> loop_;
};

TEST_F(NoticesLoop, TheLoopRunsAPassAtOnceAndThenAfterEachInterval) {
  const auto runs_reach = [&](int count) {
    while (canned_->suggestions_runs.load() < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return canned_->suggestions_runs.load() >= count;
  };
  // Refused suggestions are due at every pass, so each pass runs them once.
  boost::asio::co_spawn(runtime_->executor(), suggestions_tick(app_, sources()), boost::asio::detached);
  EXPECT_TRUE(runs_reach(1));
  boost::asio::co_spawn(runtime_->executor(), suggestions_tick(app_, sources(), std::chrono::milliseconds(1)),
                        boost::asio::detached);
  EXPECT_TRUE(runs_reach(4));
  // The service stops: passes go on doing nothing.
  runtime_->block_on(stop_account_service(std::move(*runtime_->block_on(app_.slot->take_running_service()))));
}

TEST_F(NoticesLoop, WatchedFilesSendAnEventOnEachChangeButNotOnTheFirstLook) {
  write("spend.json", "{\"a\":1}");
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(canned_->ceilings_runs.load(), 0);

  // Rewritten with the same size and time: no change.
  const auto time = std::filesystem::last_write_time(data_ / "spend.json");
  write("spend.json", "{\"b\":2}");
  std::filesystem::last_write_time(data_ / "spend.json", time);
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{});

  std::filesystem::remove(data_ / "spend.json");
  write("remote-usage.json", "{}");
  pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"machines-changed", "spend-changed"}));
  EXPECT_EQ(canned_->ceilings_runs.load(), 1);
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{});

  write("spend.json", "{\"a\":1}");
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{"spend-changed"});
  EXPECT_EQ(canned_->ceilings_runs.load(), 2);
  EXPECT_TRUE(notices().empty());

  // No service in this process: the pass does nothing and keeps what it saw.
  runtime_->block_on(stop_account_service(std::move(*runtime_->block_on(app_.slot->take_running_service()))));
  write("spend.json", "{\"changed\":true}");
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(NoticesLoop, ReachedCeilingsAreAnnouncedOnceEachByTheirScope) {
  {
    auto guard = lock_store_writes(*service_->store());
    ASSERT_TRUE(guard.ok());
    Snapshot copy = clone_snapshot(guard->committed());
    Project work = testing::group("pool-w", (dir_.path() / "work").string());
    work.name = "Work";
    copy.projects.push_back(std::move(work));
    auto committed = commit_snapshot(*guard, std::move(copy));
    ASSERT_TRUE(committed.ok()) << committed.message();
  }

  write("spend.json", "1");
  pass();
  canned_->ceilings = parse(R"({"questions":[
      {"id":"m","usd":12.5,"reached_at":1699999400,"scope":{"kind":"machine"}},
      {"id":"old","usd":1,"reached_at":1699999399},
      {"id":"g","usd":1234.5,"reached_at":1700000000,"scope":{"kind":"project","pool":"pool-w"}},
      {"id":"g2","usd":3,"reached_at":1700000000,"scope":{"kind":"project","pool":"pool-none"}},
      {"id":"t","usd":0.125,"reached_at":1700000000,"scope":{"kind":"workflow","id":"wf-0123456789abcdef"}},
      {"id":"t2","usd":1,"reached_at":1700000000,"scope":{"kind":"workflow","id":"short"}},
      {"id":"bad-usd","usd":"1","reached_at":1700000000},
      {"id":"bad-time","usd":1,"reached_at":1700000000.5},
      {"usd":1,"reached_at":1700000000},
      "not an object"]})");
  write("spend.json", "22");
  pass();
  const std::string title = "Spending ceiling reached";
  EXPECT_EQ(notices(),
            (std::vector<std::pair<std::string, std::string>>{
                {title, "Daily ceiling $12.50 for this computer reached. Double it or keep it in Lanternwick."},
                {title, "Daily ceiling $1,234.50 for Work reached. Double it or keep it in Lanternwick."},
                {title, "Daily ceiling $3.00 for pool-none reached. Double it or keep it in Lanternwick."},
                {title, "Ceiling $0.13 for task wf-01234567 reached. Double it or keep it in Lanternwick."},
                {title, "Ceiling $1.00 for task short reached. Double it or keep it in Lanternwick."},
            }));
  EXPECT_EQ(events(), std::vector<std::string>{"spend-changed"});

  // The same ids again: nothing new. A new one, after the language turned Russian: in Russian.
  canned_->ceilings = parse(R"({"questions":[
      {"id":"m","usd":12.5,"reached_at":1700000000},
      {"id":"g3","usd":7,"reached_at":1700000000,"scope":{"kind":"project","pool":"pool-w"}},
      {"id":"t3","usd":7,"reached_at":1700000000,"scope":{"kind":"workflow","id":"abc"}},
      {"id":"m3","usd":7,"reached_at":1700000000}]})");
  app_.language->set_russian(true);
  write("spend.json", "333");
  pass();
  EXPECT_EQ(notices(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Потолок расходов достигнут",
                 "Дневной потолок группы «Work» ($7.00) достигнут. Удвойте его или оставьте прежним в Lanternwick."},
                {"Потолок расходов достигнут",
                 "Потолок задачи abc ($7.00) достигнут. Удвойте его или оставьте прежним в Lanternwick."},
                {"Потолок расходов достигнут",
                 "Дневной потолок этого компьютера ($7.00) достигнут. Удвойте его или оставьте прежним в "
                 "Lanternwick."},
            }));
  EXPECT_EQ(events(), std::vector<std::string>{"spend-changed"});

  // A refused answer posts nothing but still tells the page.
  canned_->ceilings.reset();
  write("spend.json", "4444");
  pass();
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(events(), std::vector<std::string>{"spend-changed"});
}


TEST_F(NoticesLoop, SuggestionsRunWhenTheCounterMovesOrFiveMinutesPassed) {
  canned_->suggestions = parse(R"({"added":[
      {"folder":"/1","name":"one","project":"B","first_seen":1700000000},
      {"folder":"/2","name":"two","project":"A","first_seen":1700000000},
      {"folder":"/3","name":"three","pool":"B","first_seen":1700000000}],
    "removed":[{"folder":"/gone","name":"gone","project":"G","first_seen":1700000000}]})");
  pass();
  EXPECT_EQ(canned_->suggestions_runs.load(), 1);
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Folders added to groups", "3 folders added (A, B)."},
                           {"Folder removed from a group", "gone was deleted and is no longer part of G."}}));
  EXPECT_EQ(events(), std::vector<std::string>{"project-suggestions"});

  // Not due: neither the suggestions nor the shell hook are looked at.
  {
    std::lock_guard lock(hook_mutex_);
    hook_ = parse(R"({"organization":"Acme","group":"Web"})");
  }
  clock_.advance(std::chrono::seconds(299));
  pass();
  EXPECT_EQ(canned_->suggestions_runs.load(), 1);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(events().empty());

  // The counter moved: the same items are not announced again; the shell hook is, once.
  counter_ = 7;
  pass();
  EXPECT_EQ(canned_->suggestions_runs.load(), 2);
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Terminals now work in Acme's context in its folders",
                            "New terminals opened in Web's folders run claude and codex on Acme's accounts and "
                            "history. Turn this off in Settings."}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"project-suggestions", "shell-hook"}));

  // Five minutes later: due again; the unchanged hook stays quiet; the next folders are in Russian.
  canned_->suggestions = parse(R"({"added":[{"folder":"/x","name":"<b>&x","project":"G","first_seen":1700000000}],
    "removed":[{"folder":"/r1","first_seen":1700000000},{"folder":"/r2","first_seen":1700000000}]})");
  app_.language->set_russian(true);
  clock_.advance(std::chrono::seconds(300));
  pass();
  EXPECT_EQ(canned_->suggestions_runs.load(), 3);
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Папка добавлена в группу", "<b>&x теперь в группе G."},
                           {"Папки исключены из групп", "Папки, удалённые с диска, исключены из групп: 2."}}));
  EXPECT_EQ(events(), std::vector<std::string>{"project-suggestions"});

  // A refused run remembers nothing: it is due again at the next pass, and sends nothing.
  canned_->suggestions.reset();
  counter_ = 8;
  {
    std::lock_guard lock(hook_mutex_);
    hook_ = parse(R"({"organization":"Acme"})");
  }
  pass();
  pass();
  EXPECT_EQ(canned_->suggestions_runs.load(), 5);
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Терминалы в папках Acme теперь работают в контексте этой организации",
                            "Новые терминалы в папках группы «» запускают claude и codex на аккаунтах Acme и с "
                            "историей этой организации. Выключить это можно в настройках."}}));
  EXPECT_EQ(events(), std::vector<std::string>{"shell-hook"});
}

TEST_F(NoticesLoop, SeveralAddedFoldersInRussianCountThemAndListTheirGroups) {
  app_.language->set_russian(true);
  canned_->suggestions = parse(R"({"added":[
      {"folder":"/1","name":"one","project":"Beta","first_seen":1700000000},
      {"folder":"/2","name":"two","project":"Alpha","first_seen":1700000000}],
    "removed":[{"folder":"/gone","name":"gone","project":"G","first_seen":1700000000}]})");
  pass();
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Папки добавлены в группы", "Добавлено папок: 2 (Alpha, Beta)."},
                           {"Папка исключена из группы", "Папка gone удалена с диска и исключена из группы G."}}));
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// With the running service's own answers and counter: a folder the person accepts into a group
// is announced on the next pass.
TEST_F(NoticesLoop, AFolderThatJoinsAGroupInTheRunningServiceIsAnnounced) {
  testing::TempDir work(testing::outside_scratch_base());
  const std::string root = std::filesystem::canonical(work.path()).string();
  std::filesystem::create_directories(root + "/app");
  std::filesystem::create_directories(root + "/app2");
  {
    auto guard = lock_store_writes(*service_->store());
    ASSERT_TRUE(guard.ok());
    Snapshot copy = clone_snapshot(guard->committed());
    copy.projects.push_back(testing::group("g", root + "/app"));
    ASSERT_TRUE(commit_snapshot(*guard, std::move(copy)).ok());
  }
  // The service's own monitor adds a waiting suggestion to its group on its first pass, which may
  // come at any moment; shut that retry, as a pass that just ran would, so the person's accept
  // below is what adds the folder.
  service_->project_watch().suggest_next_at = system_clock().unix_now_secs() + kSuggestRetryPeriod;
  ASSERT_TRUE(write_project_suggestions(service_->data_dir(),
                                        {Suggestion{root + "/app2", "g", SuggestionReason::same_repository, "",
                                                    system_clock().unix_now_secs(), SuggestionState::pending}})
                  .ok());
  SuggestionsSources real;
  real.suggestions_counter = [](const RuntimeState& runtime) { return runtime.project_changes(); };
  real.clock = &clock_;
  SuggestionsLoop loop(app_, real);
  runtime_->block_on(loop.pass());
  EXPECT_TRUE(notices().empty());

  auto accepted = runtime_->block_on(
      run_window_operation(Operation(op::ProjectSuggestionAccept{.folder = root + "/app2"}), service_));
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  runtime_->block_on(loop.pass());
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"Folder added to a group", "app2 is now part of Group g."}}));
}

}  // namespace
}  // namespace lanternwick
