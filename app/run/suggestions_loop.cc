#include "app/run/suggestions_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <map>

#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/shell/desktop_shell.h"
#include "async/blocking.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/store/account_store.h"
#include "platform/files.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/handlers/shell_hook_handlers.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {
namespace {

constexpr int64_t kRecentWindow = 600;
constexpr auto kSuggestionsAtMost = std::chrono::seconds(300);
constexpr size_t kTaskNameLength = 11;

// The notices, in English and Russian. "{N}" takes the case's N-th value (listed beside each row),
// so one list of values serves both languages.
struct NoticeText {
  const char* title[2];
  const char* body[2];
};

// (amount)
constexpr NoticeText kMachineCeiling = {
    {"Spending ceiling reached", "Потолок расходов достигнут"},
    {"Daily ceiling {0} for this computer reached. Double it or keep it in Lanternwick.",
     "Дневной потолок этого компьютера ({0}) достигнут. Удвойте его или оставьте прежним в Lanternwick."}};
// (amount, group)
constexpr NoticeText kGroupCeiling = {
    {"Spending ceiling reached", "Потолок расходов достигнут"},
    {"Daily ceiling {0} for {1} reached. Double it or keep it in Lanternwick.",
     "Дневной потолок группы «{1}» ({0}) достигнут. Удвойте его или оставьте прежним в Lanternwick."}};
// (amount, task)
constexpr NoticeText kTaskCeiling = {
    {"Spending ceiling reached", "Потолок расходов достигнут"},
    {"Ceiling {0} for task {1} reached. Double it or keep it in Lanternwick.",
     "Потолок задачи {1} ({0}) достигнут. Удвойте его или оставьте прежним в Lanternwick."}};
// (folder, group)
constexpr NoticeText kFolderAdded = {{"Folder added to a group", "Папка добавлена в группу"},
                                     {"{0} is now part of {1}.", "{0} теперь в группе {1}."}};
// (count, groups)
constexpr NoticeText kFoldersAdded = {{"Folders added to groups", "Папки добавлены в группы"},
                                      {"{0} folders added ({1}).", "Добавлено папок: {0} ({1})."}};
// (folder, group)
constexpr NoticeText kFolderRemoved = {
    {"Folder removed from a group", "Папка исключена из группы"},
    {"{0} was deleted and is no longer part of {1}.", "Папка {0} удалена с диска и исключена из группы {1}."}};
// (count)
constexpr NoticeText kFoldersRemoved = {
    {"Folders removed from groups", "Папки исключены из групп"},
    {"{0} deleted folders are no longer part of their groups.", "Папки, удалённые с диска, исключены из групп: {0}."}};
// (organization, group)
constexpr NoticeText kShellHook = {
    {"Terminals now work in {0}'s context in its folders",
     "Терминалы в папках {0} теперь работают в контексте этой организации"},
    {"New terminals opened in {1}'s folders run claude and codex on {0}'s accounts and history. Turn this off in "
     "Settings.",
     "Новые терминалы в папках группы «{1}» запускают claude и codex на аккаунтах {0} и с историей этой организации. "
     "Выключить это можно в настройках."}};

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '{' && at + 2 < pattern.size() && pattern[at + 2] == '}') {
      const size_t index = static_cast<size_t>(pattern[at + 1] - '0');
      if (index < values.size()) {
        out += values.begin()[index];
        at += 2;
        continue;
      }
    }
    out.push_back(pattern[at]);
  }
  return out;
}

std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The first `count` characters of a text (whole code points; bytes when it is not UTF-8).
std::string first_characters(const std::string& text, size_t count) {
  auto decoded = decode_utf8(text);
  if (!decoded) return text.substr(0, count);
  std::string out;
  for (size_t i = 0; i < decoded->size() && i < count; ++i) append_utf8(out, (*decoded)[i]);
  return out;
}

Task<Result<json::Value>> run_with_window_road(Operation operation, std::shared_ptr<RuntimeState> runtime) {
  co_return co_await run_window_operation(std::move(operation), std::move(runtime));
}

}  // namespace

std::string format_usd(double dollars) {
  int64_t cents = 0;
  if (!std::isnan(dollars)) {
    const double scaled = dollars * 100.0;
    const double rounded = std::trunc(scaled + (scaled < 0 ? -0.49999999999999994 : 0.49999999999999994));
    if (rounded >= 9223372036854775807.0) {
      cents = std::numeric_limits<int64_t>::max();
    } else if (rounded <= -9223372036854775808.0) {
      cents = std::numeric_limits<int64_t>::min();
    } else {
      cents = static_cast<int64_t>(rounded);
    }
  }
  const uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const std::string whole = std::to_string(magnitude / 100);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(whole[i]);
  }
  const uint64_t rest = magnitude % 100;
  return std::string(cents < 0 ? "-" : "") + "$" + grouped + "." + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::vector<json::Value> recent_items(const json::Value& answer, std::string_view member, int64_t start_time) {
  std::vector<json::Value> out;
  const json::Value* items = answer.is_object() ? answer.find(member) : nullptr;
  if (items == nullptr || !items->is_array()) return out;
  for (const json::Value& item : items->items()) {
    const json::Value* first_seen = item.is_object() ? item.find("first_seen") : nullptr;
    int64_t seen = 0;
    if (first_seen != nullptr && first_seen->get_i64(seen) && seen >= start_time - kRecentWindow) out.push_back(item);
  }
  return out;
}

std::vector<FolderNotice> fresh_folder_notices(std::span<const json::Value> items, std::set<std::string>& announced) {
  std::vector<FolderNotice> out;
  for (const json::Value& item : items) {
    const json::Value* folder = item.is_object() ? item.find("folder") : nullptr;
    if (folder == nullptr || !folder->is_string()) continue;
    if (!announced.insert(folder->as_string()).second) continue;
    const json::Value* project = item.find("project");
    out.push_back({text_member(item, "name"),
                   project != nullptr && project->is_string() ? project->as_string() : text_member(item, "pool")});
  }
  return out;
}

SuggestionsLoop::SuggestionsLoop(AppContext app, SuggestionsSources sources)
    : app_(std::move(app)), sources_(std::move(sources)) {
  if (!sources_.run_operation) sources_.run_operation = run_with_window_road;
  if (!sources_.shell_hook_notice) sources_.shell_hook_notice = shell_hook_notice_state;
  if (sources_.clock == nullptr) sources_.clock = &system_clock();
  start_time_ = sources_.clock->unix_now_secs();
  suggestions_at_ = sources_.clock->steady_now();
}

void SuggestionsLoop::send(const char* event) {
  std::shared_ptr<DesktopShell> shell = app_.shell;
  std::string name = event;
  shell->post([shell, name] { shell->emit(name, json::Value::unsigned_integer(0)); });
}

void SuggestionsLoop::notify(std::string title, std::string body) {
  std::shared_ptr<DesktopShell> shell = app_.shell;
  shell->post([shell, title = std::move(title), body = std::move(body)] { shell->notify(title, body); });
}

bool SuggestionsLoop::file_changed(std::optional<FileKey>& seen, const std::filesystem::path& path) {
  FileKey key;
  if (auto facts = platform::file_status(path.string()); facts.ok()) {
    key = {true, facts->modified_ns, facts->size};
  }
  const bool changed = seen.has_value() && *seen != key;
  seen = key;
  return changed;
}

Task<void> SuggestionsLoop::pass() {
  std::shared_ptr<RuntimeState> runtime = co_await app_.slot->running_service();
  if (!runtime) co_return;
  const std::filesystem::path folder = runtime->data_dir();
  const std::pair<bool, bool> changed = run_blocking([&] {
    const bool machines = file_changed(machines_, folder / "remote-usage.json");
    return std::pair{machines, file_changed(spend_, folder / "spend.json")};
  });
  if (changed.first) send("machines-changed");
  if (changed.second) {
    co_await announce_ceilings(runtime);
    send("spend-changed");
  }
  const bool due = co_await announce_suggestions(runtime);
  if (due) announce_shell_hook(*runtime);
}

Task<void> SuggestionsLoop::announce_ceilings(std::shared_ptr<RuntimeState> runtime) {
  Operation operation(op::Ceilings{});
  auto answer = co_await sources_.run_operation(std::move(operation), runtime);
  if (!answer.ok()) co_return;
  const json::Value* questions = answer->is_object() ? answer->find("questions") : nullptr;
  if (questions == nullptr || !questions->is_array()) co_return;
  // Group ceilings are named by their group; without the store, by their pool.
  std::map<std::string, std::string> group_names;
  run_blocking([&] {
    auto snapshot = read_store(*runtime->store());
    if (!snapshot.ok()) return;
    for (const Project& project : (*snapshot)->projects) group_names.emplace(project.pool, project.name);
  });
  for (const json::Value& question : questions->items()) {
    if (!question.is_object()) continue;
    const json::Value* id = question.find("id");
    const json::Value* usd = question.find("usd");
    const json::Value* reached_at = question.find("reached_at");
    double amount = 0;
    int64_t reached = 0;
    if (id == nullptr || !id->is_string() || usd == nullptr || !usd->get_double(amount) || reached_at == nullptr ||
        !reached_at->get_i64(reached) || reached < start_time_ - kRecentWindow) {
      continue;
    }
    if (!announced_ceilings_.insert(id->as_string()).second) continue;
    const json::Value* scope = question.find("scope");
    const std::string kind = scope != nullptr ? text_member(*scope, "kind") : std::string();
    const bool russian = app_.language->russian();
    const std::string money = format_usd(amount);
    if (kind == "workflow") {
      const std::string task = first_characters(text_member(*scope, "id"), kTaskNameLength);
      notify(kTaskCeiling.title[russian], fill(kTaskCeiling.body[russian], {money, task}));
    } else if (kind == "project") {
      const std::string pool = text_member(*scope, "pool");
      auto named = group_names.find(pool);
      const std::string group = named != group_names.end() ? named->second : pool;
      notify(kGroupCeiling.title[russian], fill(kGroupCeiling.body[russian], {money, group}));
    } else {
      notify(kMachineCeiling.title[russian], fill(kMachineCeiling.body[russian], {money}));
    }
  }
}

Task<bool> SuggestionsLoop::announce_suggestions(std::shared_ptr<RuntimeState> runtime) {
  const uint64_t counter = sources_.suggestions_counter ? sources_.suggestions_counter(*runtime) : 0;
  const auto now = sources_.clock->steady_now();
  const bool due = !suggestions_seen_ || *suggestions_seen_ != counter || now - suggestions_at_ >= kSuggestionsAtMost;
  if (!due) co_return false;
  Operation operation(op::ProjectSuggestions{});
  auto answer = co_await sources_.run_operation(std::move(operation), runtime);
  if (!answer.ok()) co_return true;
  suggestions_seen_ = counter;
  suggestions_at_ = now;

  const bool russian = app_.language->russian();
  const std::vector<json::Value> added_items = recent_items(*answer, "added", start_time_);
  const std::vector<FolderNotice> added = fresh_folder_notices(added_items, announced_added_);
  if (added.size() == 1) {
    notify(kFolderAdded.title[russian], fill(kFolderAdded.body[russian], {added[0].folder, added[0].group}));
  } else if (added.size() > 1) {
    std::set<std::string> groups;
    for (const FolderNotice& notice : added) groups.insert(notice.group);
    std::string list;
    for (const std::string& group : groups) list += (list.empty() ? "" : ", ") + group;
    notify(kFoldersAdded.title[russian], fill(kFoldersAdded.body[russian], {std::to_string(added.size()), list}));
  }
  const std::vector<json::Value> removed_items = recent_items(*answer, "removed", start_time_);
  const std::vector<FolderNotice> removed = fresh_folder_notices(removed_items, announced_removed_);
  if (removed.size() == 1) {
    notify(kFolderRemoved.title[russian], fill(kFolderRemoved.body[russian], {removed[0].folder, removed[0].group}));
  } else if (removed.size() > 1) {
    notify(kFoldersRemoved.title[russian], fill(kFoldersRemoved.body[russian], {std::to_string(removed.size())}));
  }
  send("project-suggestions");
  co_return true;
}

void SuggestionsLoop::announce_shell_hook(const RuntimeState& runtime) {
  if (!sources_.shell_hook_notice) return;
  std::optional<json::Value> notice = sources_.shell_hook_notice(runtime);
  if (!notice) return;
  std::string text = json::write_value(*notice);
  if (text == last_shell_hook_) return;
  last_shell_hook_ = std::move(text);
  const bool russian = app_.language->russian();
  const std::string organization = text_member(*notice, "organization");
  const std::string group = text_member(*notice, "group");
  notify(fill(kShellHook.title[russian], {organization, group}), fill(kShellHook.body[russian], {organization, group}));
  send("shell-hook");
}

Task<void> suggestions_tick(AppContext app, SuggestionsSources sources, std::chrono::milliseconds interval) {
  SuggestionsLoop loop(std::move(app), std::move(sources));
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    co_await loop.pass();
    boost::asio::steady_timer timer(executor, interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace lanternwick
