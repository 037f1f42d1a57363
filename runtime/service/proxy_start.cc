#include "runtime/service/proxy_start.h"

#include <optional>
#include <vector>

#include "async/blocking.h"
#include "async/http/endpoints.h"
#include "async/task_context.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/data_folder.h"
#include "core/files/launch_files.h"
#include "core/organizations/group_changes.h"
#include "core/statistics/statistics_file.h"
#include "core/tokens/day_spend.h"
#include "core/store/account_store.h"
#include "proxy/proxy_record.h"
#include "proxy/proxy_server.h"
#include "runtime/control/control_server.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/route_tables.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/service/codex_route_sync.h"
#include "runtime/sessions/rotation_restart.h"
#include "runtime/state/usage_mode.h"

namespace lanternwick {
namespace {

void emit(EventLog& log, std::string_view name, std::vector<EventField> fields = {}) { log.log(name, fields); }

std::shared_ptr<RequestMeasurements> current_measurements() {
  const TaskContext* context = TaskContext::current();
  return context ? context->get<RequestMeasurements>() : nullptr;
}

// The measurement hooks report into the control request whose step runs on this thread.
void connect_measurements(AccountStore& store) {
  set_lock_observer(store, [](std::chrono::nanoseconds waited) {
    if (auto m = current_measurements()) m->note_lock_wait(waited);
  });
  store.credentials().set_read_observer([](std::chrono::nanoseconds took) {
    if (auto m = current_measurements()) m->note_vault_read(took);
  });
}

Task<Result<ProxyHandle>> start_proxy(std::optional<std::string> token, std::optional<uint16_t> preferred_port,
                                      const ProxyCells& cells, const std::shared_ptr<PendingTallies>& tallies,
                                      const std::shared_ptr<TokenSpendState>& token_spend,
                                      const std::shared_ptr<AccountStore>& store, const ProxyStartOptions& options) {
  ProxyConfig config;
  config.store = store;
  config.token_spend = token_spend;
  const ProviderBases bases = proxy_provider_bases();
  config.claude_base = bases.claude_base;
  config.openai_base = bases.openai_base;
  config.chatgpt_base = bases.chatgpt_base;
  config.token = std::move(token);
  config.preferred_port = preferred_port;
  config.tallies = tallies;
  config.bind_retry_wait = options.bind_retry_wait;
  config.cells = cells;
  co_return co_await start_proxy_server(std::move(config));
}

std::shared_ptr<const Snapshot> snapshot_or_none(const AccountStore& store) {
  auto snapshot = read_store(store);
  return snapshot.ok() ? *snapshot : nullptr;
}

}  // namespace

ProviderBases proxy_provider_bases(const EnvLookup& environment) {
  return {endpoint_base(kClaudeEndpoint, kDefaultClaudeBase, environment),
          endpoint_base(kOpenAiEndpoint, kDefaultOpenAiBase, environment),
          endpoint_base(kChatGptEndpoint, kDefaultChatGptBase, environment)};
}

Task<Result<std::shared_ptr<RuntimeState>>> start_proxy_and_migrate(std::filesystem::path data_dir,
                                                                    std::shared_ptr<CredentialStorage> storage,
                                                                    ProxyCells cells, ProxyStartOptions options,
                                                                    StartFacts start) {
  EventLog& log = *options.log;
  Clock& clock = *options.clock;

  auto opened = run_blocking([&] { return open_account_store(data_dir, std::move(storage), clock); });
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<AccountStore> store = std::move(*opened);
  connect_measurements(*store);

  const auto tokens_group = run_blocking([&] { return ensure_pay_per_token_group_at_start(*store); });
  if (!tokens_group.ok()) {
    emit(log, "tokens_group_made", {{"error", "store"}});
  } else if (*tokens_group) {
    emit(log, "tokens_group_made");
  }

  // The day's spend, read before the proxy counts anything. It falls back on today's tallies in
  // "statistics.json", so it is read before loading the statistics may set a damaged file aside.
  const std::shared_ptr<TokenSpendState> token_spend =
      run_blocking([&] { return load_day_spend(data_dir, clock.unix_now_secs()); });

  const auto record = run_blocking([&] { return read_proxy_record(data_dir); });
  auto tallies = std::make_shared<PendingTallies>();
  // Plain locals: GCC 12 mishandles the temporaries of a conditional inside co_await.
  std::optional<std::string> saved_token;
  std::optional<uint16_t> saved_port;
  if (record) {
    saved_token = record->token;
    saved_port = record->port;
  }
  auto first = co_await start_proxy(saved_token, saved_port, cells, tallies, token_spend, store, options);
  if (!first.ok()) co_return first.error();
  auto proxy = std::make_shared<const ProxyHandle>(std::move(*first));

  const bool requested = run_blocking([&] { return take_rotate_request(data_dir); });
  std::vector<std::pair<std::string, std::string>> replacements;
  bool rotated = false;
  if (record && (requested || proxy->port() != record->port)) {
    // A fresh token; a rotation asked for while the old port was free also leaves that port.
    const bool same = requested && proxy->port() == record->port;
    const std::string old_token = proxy->token();
    const uint16_t first_port = proxy->port();
    co_await stop_proxy_server(*proxy, kProxyRestartStop);
    std::optional<uint16_t> preferred = options.requested_rotation_port;
    if (!same) preferred = first_port;
    auto second = co_await start_proxy(std::nullopt, preferred, cells, tallies, token_spend, store, options);
    if (!second.ok()) co_return second.error();
    proxy = std::make_shared<const ProxyHandle>(std::move(*second));
    replacements = run_blocking([&] {
      const auto snapshot = snapshot_or_none(*store);
      return capability_replacements(old_token, proxy->token(), read_pool_salts(data_dir), snapshot.get());
    });
    rotated = true;
    emit(log, "proxy_rotated", {{"reason", same ? "requested" : "port_taken"}});
    run_blocking([&] { (void)write_proxy_rotated(data_dir, clock.unix_now_secs()); });
    note_proxy_rotation();  // the session watch restarts the sessions that hold the old token
  }

  const bool deadline_saved = run_blocking([&] {
    const PoolSalts salts = read_pool_salts(data_dir);
    cells.pool_salts->store(salts);
    const LegacyDeadline deadline = settle_legacy_deadline(data_dir, clock.unix_now_secs());
    cells.legacy_until->store(deadline.legacy_until);
    fill_route_tables(cells, *store, data_dir, proxy->token());
    const ProxyRecord current{proxy->port(), proxy->token()};
    if (!record || *record != current) (void)write_proxy_record(data_dir, current);
    return deadline.saved;
  });
  if (!deadline_saved) emit(log, "capability_migration", {{"result", "unsaved"}});

  // A rotation that lands on the old port still leaves the launch files with the old token's
  // capabilities, so they are rewritten whenever the token rotated.
  if (record && (rotated || proxy->port() != record->port)) {
    const size_t repointed =
        run_blocking([&] { return repoint_launch_files(data_dir, record->port, proxy->port(), replacements); });
    if (proxy->port() != record->port) {
      emit(log, "proxy_port_changed",
           {{"old_port", record->port}, {"new_port", proxy->port()}, {"files_repointed", repointed}});
    }
  }

  std::unique_ptr<Statistics> statistics;
  const bool own_sign_in_is_off = run_blocking([&] {
    statistics = load_statistics(data_dir, clock.unix_now_secs(), log);
    store->set_usage_mode(load_usage_mode(data_dir));
    return own_sign_in_off(data_dir.string());
  });
  auto runtime = std::make_shared<RuntimeState>(store, data_dir, std::move(statistics), proxy, std::move(start));
  runtime->set_own_sign_in_off(own_sign_in_is_off);
  run_blocking([&] {
    runtime->set_usage_gate(load_usage_holds(data_dir / kUsageHoldsFile, clock.unix_now_secs(), &log));
    install_limit_evidence(runtime->limit_evidence(), data_dir, clock.unix_now_secs());
  });
  run_blocking([&] { runtime->renewal()->load_renewal_state(data_dir / kRenewalStateFile); });
  // Activation stores the newer sign-ins of claude-swap's profiles as the monitor does.
  runtime->renewal()->store_swap_sign_ins = [weak = std::weak_ptr<RuntimeState>(runtime)](
                                                const std::vector<ExternalSignIn>& profiles) {
    if (const std::shared_ptr<RuntimeState> r = weak.lock()) {
      (void)apply_swap_profile_sign_ins(
          renewal_services(*r), profiles, nullptr);
    }
  };
  // Usage analytics, when this build or the environment names an endpoint and its key (the
  // shared client is made only then).
  if (AnalyticsSettings settings = analytics_settings(); settings.complete()) {
    run_blocking([&] {
      if (const auto snapshot = snapshot_or_none(*store)) {
        runtime->set_analytics_handle(make_analytics_handle(std::move(settings), data_dir, *snapshot,
                                                            runtime->usage_client(), store->clock()));
      }
    });
  }
  run_blocking([&] { codex_route_outcome(*runtime, true, log); });
  co_return runtime;
}

}  // namespace lanternwick
