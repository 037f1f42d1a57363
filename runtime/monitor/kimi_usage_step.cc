#include "runtime/monitor/kimi_usage_step.h"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "core/kimi/kimi_homes.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int64_t kCheckEvery = 600;

struct Due {
  std::string id;
  fs::path home;
  std::string region;
};

// One account's reading, recorded in the book unless it failed or the book's lock is broken.
Task<void> read_and_record(RuntimeState& runtime, Due due, std::string base, int64_t now, KimiSettings settings) {
  // Named: GCC 12 destroys a temporary argument inside a co_await twice.
  Task<std::optional<json::Value>> reading = read_kimi_windows(due.home, due.region, std::move(base), now, settings);
  const std::optional<json::Value> windows = co_await std::move(reading);
  if (!windows) co_return;
  auto book = runtime.kimi_usage().lock();
  if (!book.poisoned()) record_kimi_reading(*book, due.id, *windows, now);
}

}  // namespace

Task<void> run_kimi_usage_step(RuntimeState& runtime, int64_t now, KimiBase base) {
  const KimiSettings settings;
  std::shared_ptr<AccountStore> store = runtime.store();
  auto snapshot = run_blocking([&] { return read_store(*store); });
  if (!snapshot.ok()) co_return;
  if ((*snapshot)->chains.empty() || (*snapshot)->kimi_accounts.empty()) co_return;
  std::vector<const KimiAccount*> here;
  std::set<std::string> ids;
  for (const KimiAccount& account : (*snapshot)->kimi_accounts) {
    if (account.moved) continue;
    here.push_back(&account);
    ids.insert(account.id);
  }

  std::vector<std::pair<int64_t, std::string>> due_ids;
  {
    auto book = runtime.kimi_usage().lock();
    if (!book.poisoned()) {
      const auto forget = [&](auto& map) { std::erase_if(map, [&](const auto& entry) { return !ids.contains(entry.first); }); };
      forget(book->next_check_at);
      forget(book->held_until);
      forget(book->peak_used_percent);
      for (const KimiAccount* account : here) {
        const auto found = book->next_check_at.find(account->id);
        const int64_t at = found == book->next_check_at.end() ? 0 : found->second;
        if (at <= now) due_ids.emplace_back(at, account->id);
      }
      std::sort(due_ids.begin(), due_ids.end());
      for (const auto& [at, id] : due_ids) book->next_check_at[id] = now + kCheckEvery;
    }
  }

  std::vector<Due> due;
  for (const auto& [at, id] : due_ids) {
    const std::string& wanted = id;
    const auto account = std::find_if(here.begin(), here.end(), [&](const KimiAccount* k) { return k->id == wanted; });
    if (account == here.end()) continue;
    auto home = kimi_home_path(runtime.data_dir(), id);
    if (!home.ok()) continue;
    const std::string region = run_blocking([&] {
      const std::string told = kimi_home_region(*home, settings);
      return kimi_credentials_file(*home, told, settings) ? told : (*account)->region;
    });
    due.push_back({id, *home, region});
  }
  if (due.empty()) co_return;

  // Each reading is recorded as soon as its task ends; the step ends with the last of them.
  const auto executor = co_await asio::this_coro::executor;
  using Reading = decltype(asio::co_spawn(executor, std::declval<Task<void>>(), asio::deferred));
  std::vector<Reading> readings;
  for (const Due& d : due) {
    readings.push_back(asio::co_spawn(executor, read_and_record(runtime, d, base(d.region), now, settings), asio::deferred));
  }
  (void)co_await asio::experimental::make_parallel_group(std::move(readings))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace lanternwick
