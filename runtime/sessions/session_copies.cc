#include "runtime/sessions/session_copies.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/sessions/duty_journal.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_watch.h"

namespace lanternwick {

Result<json::Value> close_session_copy(const std::filesystem::path& data_folder, const std::string& session_id,
                                       std::optional<uint32_t> pid, int64_t now, const Clock& clock,
                                       const Pause& pause) {
  const std::vector<AgentSessionRow> rows = read_agent_session_registry(data_folder, clock);
  const AgentSessionRow* close = nullptr;
  std::vector<const AgentSessionRow*> kept;
  if (pid) {
    size_t copies = 0;
    for (const AgentSessionRow& row : rows) {
      if (row.session_id != session_id) continue;
      ++copies;
      if (row.pid == *pid && close == nullptr) {
        close = &row;
      } else if (row.pid != *pid) {
        kept.push_back(&row);
      }
    }
    if (close == nullptr || copies < 2) return Error{copy_message::kNotTwo, "not_two"};
    if (close->status == "busy") return Error{copy_message::kAnswering, "answering"};
  } else {
    LW_ASSIGN_OR_RETURN(CopyChoice choice, two_copies_text(rows, session_id));
    close = choice.close;
    kept = std::move(choice.others);
  }

  const bool ended = stop_process(static_cast<int32_t>(close->pid), close->start_ticks, pause);
  duty_log_locked(data_folder, json::Value::object({{"at", json::Value::signed_integer(now)},
                                                    {"by", json::Value::string("person")},
                                                    {"cwd", json::Value::string(close->folder)},
                                                    {"pid", json::Value::unsigned_integer(close->pid)},
                                                    {"reason", json::Value::string("duplicate")},
                                                    {"result", json::Value::string(ended ? "closed" : "still_running")},
                                                    {"session", json::Value::string(session_id)}}));
  if (!ended) return Error{copy_message::kDidNotClose, "did_not_close"};
  if (kept.size() < 2) {
    clear_session_caches();
    drop_watch_findings(data_folder, "duplicate:" + session_id);
  }
  json::Value::Items kept_pids;
  for (const AgentSessionRow* row : kept) kept_pids.push_back(json::Value::unsigned_integer(row->pid));
  return json::Value::object({{"closed_pid", json::Value::unsigned_integer(close->pid)},
                              {"kept_pids", json::Value::array(std::move(kept_pids))},
                              {"session_id", json::Value::string(session_id)}});
}

}  // namespace lanternwick
