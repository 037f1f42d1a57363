#include "runtime/handlers/kimi_usage_reads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "core/accounts/kimi_accounts.h"
#include "core/kimi/kimi_usage.h"
#include "core/programs/program_lookup.h"
#include "runtime/control/owner_version.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/operations/reply_records.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr size_t kAnswerLimit = size_t{1} << 20;

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

std::optional<std::string> text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.is_object() ? value.find(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

json::Value unanswered() {
  return sorted_object({{"signed_in", json::Value::boolean(true)}, {"error", json::Value::string(kimi_message::kNoAnswer)}});
}

}  // namespace

KimiBase process_kimi_base() {
  return [](std::string_view region) { return kimi_api_base(region, KimiSettings{}); };
}

Result<std::shared_ptr<HttpClient>> kimi_http_client() {
  // A client per request: a client kept for the whole process would hold pooled sockets past the
  // end of the runtime whose loops own them.
  auto built = HttpClient::create();
  if (!built.ok()) return Error{kimi_message::kNoAnswer, "no_answer"};
  return *built;
}

Task<Result<json::Value>> kimi_get_json(std::string base, std::string path, std::string token) {
  auto client = kimi_http_client();
  if (!client.ok()) co_return client.error();
  ClientRequest request;
  request.method = "GET";
  request.url = base + path;
  request.headers.add("authorization", "Bearer " + token);
  request.headers.add("accept", "application/json");
  request.headers.add("user-agent", std::string("OrvaneLanternwick/") + kLanternwickVersion);
  request.deadline = std::chrono::steady_clock::now() + kRequestLimit;
  auto opened = co_await (*client)->open(std::move(request));
  if (!opened.ok()) co_return Error{kimi_message::kNoAnswer, "no_answer"};
  ResponseStream& answer = **opened;
  if (answer.status() != 200) co_return kimi_answer(answer.status(), {});
  // Once Kimi has said 200, a body that breaks off, runs out of time or grows past the limit is an
  // answer that cannot be read.
  std::optional<std::string> body = co_await read_body_within(answer, kAnswerLimit);
  if (!body) co_return Error{kimi_message::kUnreadable, "unreadable"};
  co_return kimi_answer(200, *body);
}

Task<json::Value> read_kimi_usage(fs::path home, std::string region, std::string base, int64_t now,
                                  KimiSettings settings) {
  Result<std::string> token = run_blocking([&] { return read_kimi_access_token(home, region, now, settings); });
  if (!token.ok()) {
    co_return sorted_object({{"signed_in", json::Value::boolean(token.code() != kKimiSignedOutWord)},
                             {"error", json::Value::string(token.message())}});
  }
  using namespace asio::experimental::awaitable_operators;
  // Named first: temporaries inside a co_await expression are not safe with this compiler.
  std::string me_path = "/me", usages_path = "/usages";
  auto both = kimi_get_json(base, me_path, *token) && kimi_get_json(base, usages_path, *token);
  auto [me, usages] = co_await std::move(both);
  const KimiIdentity identity = me.ok() ? kimi_identity_fields(*me) : KimiIdentity{};
  if (!usages.ok()) {
    co_return sorted_object({{"signed_in", json::Value::boolean(usages.code() != kKimiRefusedWord)},
                                   {"nickname", text_or_null(identity.nickname)},
                                   {"tier", text_or_null(identity.tier)},
                                   {"error", json::Value::string(usages.message())}});
  }
  json::Value windows = kimi_usage_windows(*usages);
  const bool empty = windows.items().empty();
  co_return sorted_object({{"signed_in", json::Value::boolean(true)},
                                 {"nickname", text_or_null(identity.nickname)},
                                 {"tier", text_or_null(identity.tier)},
                                 {"windows", std::move(windows)},
                                 {"checked_at", json::Value::signed_integer(now)},
                                 {"error", empty ? json::Value::string(kimi_message::kEmpty) : json::Value()}});
}

Task<std::optional<json::Value>> read_kimi_windows(fs::path home, std::string region, std::string base, int64_t now,
                                                   KimiSettings settings) {
  Result<std::string> token = run_blocking([&] { return read_kimi_access_token(home, region, now, settings); });
  if (!token.ok()) co_return std::nullopt;
  std::string path = "/usages";
  auto usages = co_await kimi_get_json(base, path, *token);
  if (!usages.ok()) co_return std::nullopt;
  co_return kimi_usage_windows(*usages);
}

Task<Result<bool>> check_kimi_sign_in(fs::path home, std::string region, int64_t now, KimiBase base,
                                      KimiSettings settings) {
  Result<std::string> token = run_blocking([&] { return read_kimi_access_token(home, region, now, settings); });
  if (!token.ok()) {
    if (token.code() == kKimiRenewsWord) co_return false;
    co_return token.error();
  }
  std::string address = base(region), path = "/usages";
  auto usages = co_await kimi_get_json(address, path, *token);
  if (!usages.ok()) co_return usages.error();
  co_return true;
}

Task<Result<json::Value>> check_all_kimi_usage(std::optional<fs::path> own_home, fs::path data_folder,
                                               std::shared_ptr<AccountStore> store, KimiBase base, int64_t now,
                                               KimiSettings settings) {
  Result<std::vector<KimiAccount>> read = run_blocking([&]() -> Result<std::vector<KimiAccount>> {
    LW_ASSIGN_OR_RETURN(auto snapshot, read_store(*store));
    return snapshot->kimi_accounts;
  });
  if (!read.ok()) co_return read.error();
  std::vector<KimiAccount> accounts = std::move(*read);

  // What each account's reading needs, decided before any reading starts.
  struct Planned {
    fs::path home;
    std::string region;
  };
  std::vector<Planned> plans;
  for (const KimiAccount& account : accounts) {
    auto home = kimi_home_path(data_folder, account.id);
    if (!home.ok()) co_return home.error();
    Planned plan{*home, account.region};
    if (!account.moved) {
      plan.region = run_blocking([&] {
        const std::string region = kimi_home_region(plan.home, settings);
        return kimi_credentials_file(plan.home, region, settings) ? region : account.region;
      });
    }
    plans.push_back(std::move(plan));
  }

  std::vector<json::Value> results(accounts.size(), unanswered());
  const auto executor = co_await asio::this_coro::executor;
  using Reading = decltype(asio::co_spawn(executor, std::declval<Task<json::Value>>(), asio::deferred));
  std::vector<Reading> readings;
  std::vector<size_t> positions;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].moved) {
      results[i] = sorted_object({{"signed_in", json::Value::boolean(false)},
                                        {"moved_to", json::Value::string(accounts[i].moved->to)},
                                        {"error", json::Value::string(kimi_message::kElsewhere)}});
      continue;
    }
    readings.push_back(asio::co_spawn(
        executor, read_kimi_usage(plans[i].home, plans[i].region, base(plans[i].region), now, settings),
        asio::deferred));
    positions.push_back(i);
  }
  if (!readings.empty()) {
    auto [order, failures, values] = co_await asio::experimental::make_parallel_group(std::move(readings))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (size_t k = 0; k < positions.size(); ++k) {
      if (!failures[k]) results[positions[k]] = std::move(values[k]);
    }
  }

  json::Value::Items listed;
  for (size_t i = 0; i < accounts.size(); ++i) {
    KimiAccount account = accounts[i];
    const auto nickname = text_member(results[i], "nickname");
    const auto tier = text_member(results[i], "tier");
    const bool learned = (nickname && nickname != account.nickname) || (tier && tier != account.tier);
    if (learned) {
      auto edited = run_blocking([&] { return edit_kimi_account(*store, account.id, std::nullopt, nickname, tier); });
      if (edited.ok()) account = std::move(*edited);
    }
    Result<json::Value> answer = kimi_account_answer(account);
    if (!answer.ok()) co_return answer.error();
    listed.push_back(json::Value::object({{"account", std::move(*answer)}, {"status", std::move(results[i])}}));
  }

  json::Value current;
  const bool own_folder = own_home && run_blocking([&] {
                            std::error_code ec;
                            return fs::is_directory(*own_home, ec);
                          });
  if (own_folder) {
    const std::string region = run_blocking([&] { return kimi_home_region(*own_home, settings); });
    std::string address = base(region);
    current = co_await read_kimi_usage(*own_home, region, address, now, settings);
    json::Value::Members members = std::move(current.members());
    members.push_back({"region", json::Value::string(region)});
    current = sorted_object(std::move(members));
  }
  const bool installed = run_blocking([] { return find_program("kimi").has_value(); });
  co_return json::Value::object({{"accounts", json::Value::array(std::move(listed))},
                                 {"current", std::move(current)},
                                 {"installed", json::Value::boolean(installed)}});
}

}  // namespace lanternwick
