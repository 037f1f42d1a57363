#include "runtime/executor/kimi_arms.h"

#include <algorithm>

#include "async/blocking.h"
#include "core/accounts/kimi_accounts.h"
#include "core/kimi/kimi_homes.h"
#include "core/kimi/kimi_sign_in.h"
#include "core/kimi/kimi_transfer.h"
#include "core/kimi/kimi_usage.h"
#include "core/programs/login_path.h"
#include "core/remote/machine_keys.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/handlers/kimi_launch.h"
#include "runtime/handlers/kimi_usage_reads.h"
#include "runtime/operations/operation_variants.h"
#include "runtime/operations/reply_records.h"
#include "runtime/sessions/launch_scope.h"

namespace lanternwick {
namespace {

using Answer = Result<json::Value>;

json::Value one(std::string_view key, json::Value value) { return json::Value::object({{std::string(key), std::move(value)}}); }

Task<Answer> finish(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir, std::string id,
                    const TaskContext& context) {
  const KimiSignInContext sign_in{data_dir, store.get()};
  const int64_t now = store->clock().unix_now_secs();
  Result<KimiFinishing> finishing = run_blocking(context, [&] { return prepare_kimi_login_finish(sign_in, id, now); });
  if (!finishing.ok()) co_return finishing.error();
  std::string address = kimi_api_base(finishing->region, sign_in.settings), path = "/me";
  auto me = co_await kimi_get_json(address, path, finishing->token);
  const KimiIdentity identity = me.ok() ? kimi_identity_fields(*me) : KimiIdentity{};
  Result<KimiAccount> added = run_blocking(context, [&] {
    return complete_kimi_login_finish(sign_in, id, *finishing, identity.nickname, identity.tier);
  });
  if (!added.ok()) co_return added.error();
  Result<json::Value> account = kimi_account_answer(*added);
  if (!account.ok()) co_return account.error();
  co_return one("account", std::move(*account));
}

Task<Answer> receive(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir, std::string secret,
                     const TaskContext& context) {
  const KimiSettings settings;
  const int64_t now = store->clock().unix_now_secs();
  Result<KimiReceiving> receiving = run_blocking(context, [&] { return begin_kimi_receive(data_dir, secret, settings); });
  if (!receiving.ok()) co_return receiving.error();
  KimiBase base = process_kimi_base();
  Result<bool> check = co_await check_kimi_sign_in(receiving->home, receiving->region, now, base, settings);
  Result<KimiAccount> added = run_blocking(context, [&] { return finish_kimi_receive(*store, *receiving, check); });
  if (!added.ok()) co_return added.error();
  Result<json::Value> account = kimi_account_answer(*added);
  if (!account.ok()) co_return account.error();
  co_return json::Value::object(
      {{"account", std::move(*account)}, {"checked", json::Value::boolean(check.ok() && *check)}});
}

Task<Answer> recall(KimiRecall request, const TaskContext& context, MoveRunner runner_for) {
  Result<KimiRecalling> recalling = run_blocking(context, [&] { return begin_kimi_recall(request, runner_for); });
  if (!recalling.ok()) co_return recalling.error();
  Result<bool> check = false;
  if (!recalling->settled) {
    KimiBase base = process_kimi_base();
    const int64_t now = request.store->clock().unix_now_secs();
    check = co_await check_kimi_sign_in(recalling->home, recalling->region, now, base, request.settings);
  }
  co_return run_blocking(context, [&] { return finish_kimi_recall(*request.store, *recalling, check); });
}

bool is_kimi_account(const AccountStore& store, const std::string& id) { return find_kimi_account(store, id).ok(); }

// A move's commands go out only after the machine proved its key: a machine that fails the proof
// gets no command, and so never the sign-in.
MoveRunner proved_move_runner(const std::filesystem::path& data_dir, const AccountStore& store) {
  const AccountStore* clock_of = &store;
  return [data_dir, clock_of](const std::string& machine, const RemoteTool& tool) {
    return proved_ssh_runner(data_dir, machine, tool, ssh_runner(ssh_limit(kSshLongLimit)),
                             [clock_of] { return std::max<int64_t>(clock_of->clock().unix_now_secs(), 0); });
  };
}

}  // namespace

bool is_kimi_operation(const Operation& operation) {
  return operation.get<op::KimiAccounts>() || operation.get<op::KimiLoginBegin>() ||
         operation.get<op::KimiLoginStatus>() || operation.get<op::KimiLoginFinish>() ||
         operation.get<op::KimiLoginCancel>() || operation.get<op::KimiSignInAgain>() ||
         operation.get<op::KimiLaunch>() || operation.get<op::KimiRename>() || operation.get<op::KimiRemove>() ||
         operation.get<op::KimiReceive>() || operation.get<op::KimiSurrender>() || operation.get<op::SendAccount>() ||
         operation.get<op::RecallAccount>();
}

Task<Result<json::Value>> kimi_operation(Operation operation, std::shared_ptr<AccountStore> store,
                                         std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                         const TaskContext& context) {
  (void)runtime;
  if (operation.get<op::KimiAccounts>()) {
    const int64_t now = store->clock().unix_now_secs();
    std::optional<std::filesystem::path> own_home = default_kimi_code_home();
    KimiBase base = process_kimi_base();
    KimiSettings settings;
    co_return co_await check_all_kimi_usage(std::move(own_home), std::move(data_dir), std::move(store),
                                            std::move(base), now, std::move(settings));
  }
  if (const auto* request = operation.get<op::KimiLoginFinish>()) {
    std::string id = request->id;
    co_return co_await finish(std::move(store), std::move(data_dir), std::move(id), context);
  }
  if (const auto* request = operation.get<op::KimiReceive>()) {
    std::string secret = request->secret;
    co_return co_await receive(std::move(store), std::move(data_dir), std::move(secret), context);
  }
  if (const auto* request = operation.get<op::RecallAccount>()) {
    const bool kimi = run_blocking(context, [&] { return is_kimi_account(*store, request->id); });
    if (!kimi) co_return Error{kNotInThisBuild};
    KimiRecall recall_request{data_dir,          store.get(),        request->id,      request->from, request->pool,
                              request->remote_id, request->program, request->remote_data_dir, {}};
    MoveRunner runner_for = proved_move_runner(data_dir, *store);
    co_return co_await recall(std::move(recall_request), context, std::move(runner_for));
  }
  co_return run_blocking(context, [&]() -> Answer {
    const KimiSignInContext sign_in{data_dir, store.get(), {}, platform::process_env, capture_login_path};
    if (const auto* send = operation.get<op::SendAccount>()) {
      if (!is_kimi_account(*store, send->id)) return Error{kNotInThisBuild};
      KimiSend request{data_dir,      store.get(),   send->id,      send->to, send->pool, send->delegate,
                       send->lease_hours.has_value(), send->program, send->remote_data_dir, {}};
      return send_kimi_account(request, proved_move_runner(data_dir, *store));
    }
    if (const auto* surrender = operation.get<op::KimiSurrender>()) {
      return run_kimi_surrender(data_dir, *store, surrender->id, surrender->undo, store->clock().unix_now_secs(),
                                KimiSettings{});
    }
    if (const auto* begin = operation.get<op::KimiLoginBegin>()) {
      LW_ASSIGN_OR_RETURN(std::string id, kimi_login_begin(sign_in, begin->label, begin->region));
      return json::Value::object({{"login_id", json::Value::string(id)}, {"state", json::Value::string("pending")}});
    }
    if (const auto* status = operation.get<op::KimiLoginStatus>()) {
      return one("state", json::Value::string(run_kimi_login_status(data_dir, status->id, store->clock())));
    }
    if (const auto* cancel = operation.get<op::KimiLoginCancel>()) {
      LW_RETURN_IF_ERROR(kimi_login_cancel(sign_in, cancel->id));
      return one("cancelled", json::Value::boolean(true));
    }
    if (const auto* again = operation.get<op::KimiSignInAgain>()) {
      LW_RETURN_IF_ERROR(kimi_sign_in_again(sign_in, again->id));
      return one("started", json::Value::boolean(true));
    }
    if (const auto* launch = operation.get<op::KimiLaunch>()) {
      return kimi_launch(KimiLaunchContext{data_dir, store.get(), {}, platform::process_env, capture_login_path,
                                           launch_scope_of(context)},
                         launch->id, launch->working_directory);
    }
    if (const auto* rename = operation.get<op::KimiRename>()) {
      LW_ASSIGN_OR_RETURN(KimiAccount account,
                          edit_kimi_account(*store, rename->id, rename->label, std::nullopt, std::nullopt));
      LW_ASSIGN_OR_RETURN(json::Value answer, kimi_account_answer(account));
      return one("account", std::move(answer));
    }
    if (const auto* remove = operation.get<op::KimiRemove>()) {
      LW_ASSIGN_OR_RETURN(bool removed, run_kimi_remove(data_dir, *store, remove->id));
      return one("removed", json::Value::boolean(removed));
    }
    return Error{"Operation unavailable."};
  });
}

}  // namespace lanternwick
