#include "runtime/handlers/statistics_handlers.h"

#include <algorithm>
#include <memory>

#include "core/log/switching_summary.h"
#include "core/organizations/root_index.h"
#include "core/statistics/session_statistics.h"
#include "core/statistics/statistics_answer.h"
#include "core/statistics/statistics_file.h"

namespace lanternwick {

Result<json::Value> statistics_answer(RuntimeState* runtime, const AccountStore& store,
                                      const std::filesystem::path& data_dir, const op::Statistics& request) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  const int64_t days = request.days.value_or(kDefaultStatisticsDays);
  std::unique_ptr<Statistics> loaded;
  if (runtime) {
    runtime->fold_proxy_tallies();
  } else {
    loaded = load_statistics(data_dir, std::max<int64_t>(store.clock().unix_now_secs(), 0));
  }
  const Statistics& statistics = runtime ? runtime->statistics() : *loaded;
  if (request.session || request.launch_id) {
    return session_statistics(statistics, data_dir, request.session, request.launch_id, days,
                              store.clock().unix_now_secs());
  }
  RootIndex index = collect_project_roots(snapshot.projects);
  walk_project_roots(index, distinct_tally_folders(statistics));
  // The day the answer counts back from is read once the walk is done, however long it took.
  const int64_t now = store.clock().unix_now_secs();
  json::Value answer = run_statistics(statistics, snapshot, index, days, now);
  json::put_member(answer, "switching", switching_summary(data_dir, now));
  std::sort(answer.members().begin(), answer.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return answer;
}

}  // namespace lanternwick
