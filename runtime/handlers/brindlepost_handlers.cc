#include "runtime/handlers/brindlepost_handlers.h"

#include "core/accounts/brindlepost_keys.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

// Every object of an answer with its members in ascending byte order, as every answer has them.
Result<json::Value> in_key_order(Result<json::Value> answer) {
  if (!answer.ok()) return answer;
  return sort_all_objects(std::move(*answer));
}

SavedKeyTarget saved_target(const op::Target& target) {
  if (const auto* account = std::get_if<op::AccountTarget>(&target.kind)) return SavedAccount{account->account_id};
  if (const auto* named = std::get_if<op::AnthropicTarget>(&target.kind)) return SavedAnthropicKey{named->name};
  return SavedOpenrouterKey{std::get<op::OpenrouterTarget>(target.kind).pool};
}

}  // namespace

Result<json::Value> brindlepost_keys_reply(const AccountStore& store, const std::filesystem::path& data_dir) {
  return in_key_order(brindlepost_keys_answer(store, data_dir.string()));
}

Result<json::Value> brindlepost_key_plan_reply(AccountStore& store, const std::filesystem::path& data_dir,
                                               const op::BrindlepostKeyPlan& request) {
  const op::AddRequest& r = request.request;
  return in_key_order(
      plan_brindlepost_keys(store, data_dir.string(), {r.slot, r.to, r.as, r.pool, r.model, r.replace}));
}

Result<json::Value> brindlepost_key_record_reply(const AccountStore& store, const std::filesystem::path& data_dir,
                                                 const op::BrindlepostKeyRecord& request) {
  std::vector<SavedKeyTarget> targets;
  for (const op::Target& target : request.targets) targets.push_back(saved_target(target));
  return in_key_order(brindlepost_key_record_answer(store, data_dir.string(), request.slot, targets,
                                                    store.clock().unix_now_secs()));
}

}  // namespace lanternwick
