#include "runtime/handlers/session_rows_handlers.h"

#include <utility>
#include <vector>

#include "runtime/handlers/account_handlers.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/launch_rows.h"
#include "runtime/sessions/session_rows_service.h"

namespace lanternwick {

std::map<std::string, std::string> session_account_labels(const Snapshot& snapshot) {
  std::map<std::string, std::string> labels;
  for (const Account& account : snapshot.accounts) labels.insert_or_assign(account.id, account.label);
  for (const KimiAccount& account : snapshot.kimi_accounts) labels.insert_or_assign(account.id, account.label);
  return labels;
}

Result<json::Value> sessions_answer(const AccountStore& store, const std::filesystem::path& data_dir, bool all) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  json::Value rows = json::Value::array();
  for (json::Value& row : collect_session_rows(data_dir, all, store.clock())) {
    rows.items().push_back(sort_all_objects(launch_record_value(snapshot, std::move(row))));
  }
  return sorted_object({{"sessions", std::move(rows)}});
}

Result<json::Value> session_rows_answer(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                        json::Value recovery, const Clock& clock) {
  SessionRowsRequest request{data_dir, std::move(recovery), session_account_labels(snapshot)};
  return session_rows_timed(request, clock);
}

}  // namespace lanternwick
