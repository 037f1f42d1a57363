#include "runtime/handlers/dispatch_stop.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/identifiers.h"
#include "base/mutex.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_markers.h"
#include "runtime/handlers/dispatch_end.h"
#include "runtime/sessions/launch_session_file.h"

namespace lanternwick {
namespace {

struct StopsInProgress {
  Mutex mutex;
  std::vector<std::string> ids GUARDED_BY(mutex);
};

StopsInProgress& stops() {
  static auto* list = new StopsInProgress();
  return *list;
}

// Lists the launch for the guard's life; the first equal entry goes at its end.
class StopEntry {
 public:
  explicit StopEntry(std::string id) : id_(std::move(id)) {
    StopsInProgress& list = stops();
    MutexLock lock(list.mutex);
    list.ids.push_back(id_);
  }
  ~StopEntry() {
    StopsInProgress& list = stops();
    MutexLock lock(list.mutex);
    if (auto it = std::find(list.ids.begin(), list.ids.end(), id_); it != list.ids.end()) list.ids.erase(it);
  }
  StopEntry(const StopEntry&) = delete;
  StopEntry& operator=(const StopEntry&) = delete;

 private:
  std::string id_;
};

json::Value member_or_null(const json::Value& view, std::string_view key) {
  const json::Value* v = view.is_object() ? view.find(key) : nullptr;
  return v ? *v : json::Value::null();
}

bool ended(const json::Value& view) { return !member_or_null(view, "ended").is_null(); }

const json::Value* dispatch_of(const json::Value& view) {
  const json::Value* d = view.find("dispatch");
  return d && d->is_object() ? d : nullptr;
}

// The text of the record's "ended" "kind", read afresh.
std::optional<std::string> launch_ended_kind(const std::filesystem::path& data_folder, std::string_view launch_id) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record) return std::nullopt;
  const json::Value end = member_or_null(*record, "ended");
  const json::Value* kind = end.is_object() ? end.find("kind") : nullptr;
  if (!kind || !kind->is_string()) return std::nullopt;
  return kind->as_string();
}

class StopJournal {
 public:
  StopJournal(const std::filesystem::path& data_folder, const json::Value& view, std::string_view end_kind, int64_t now)
      : data_folder_(data_folder) {
    const bool duty = end_kind == "timed_out";
    const json::Value* dispatch = dispatch_of(view);
    base_ = {{"action", json::Value::string("dispatch_stop")},
             {"at", json::Value::signed_integer(now)},
             {"by", json::Value::string(duty ? "duty" : "person")},
             {"deadline", dispatch ? member_or_null(*dispatch, "deadline") : json::Value::null()},
             {"folder", member_or_null(view, "working_directory")},
             {"launch_id", member_or_null(view, "launch_id")},
             {"reason", json::Value::string(duty ? "deadline" : "person")}};
  }
  void intent() const {
    std::map<std::string, json::Value> line = base_;
    line["phase"] = json::Value::string("intent");
    write(line);
  }
  void closing(std::string_view outcome, const std::optional<std::string>& kind) const {
    std::map<std::string, json::Value> line = base_;
    line["outcome"] = json::Value::string(std::string(outcome));
    line["ended"] = kind ? json::Value::object({{"kind", json::Value::string(*kind)}}) : json::Value::null();
    write(line);
  }

 private:
  void write(const std::map<std::string, json::Value>& line) const {
    json::Value::Members members;
    for (const auto& [key, value] : line) members.push_back({key, value});
    duty_log_locked(data_folder_, json::Value::object(std::move(members)));
  }
  std::filesystem::path data_folder_;
  std::map<std::string, json::Value> base_;
};

json::Value answer(const std::string& launch_id, std::string_view state) {
  return json::Value::object(
      {{"launch_id", json::Value::string(launch_id)}, {"state", json::Value::string(std::string(state))}});
}

// Whether the launch's session may still run: its folder found and its pid marker alive or
// unreadable.
struct LocalSession {
  std::optional<std::filesystem::path> folder;
  bool live = false;
};

LocalSession local_session(const std::filesystem::path& data_folder, const json::Value& record, const Clock& clock) {
  LocalSession session;
  session.folder = read_launch_session_json(data_folder, record);
  if (session.folder) {
    Result<std::optional<int32_t>> pid = read_session_pid(*session.folder, clock);
    session.live = !pid.ok() || pid->has_value();
  }
  return session;
}

// The books of a run found not running: marked "exited" unless marked, forgotten, journal closed.
json::Value settle_gone(const std::filesystem::path& data_folder, const std::string& launch_id,
                        const StopJournal& journal, int64_t now, AnalyticsHandle* analytics) {
  (void)note_dispatch_end(data_folder, launch_id, "exited", now, std::nullopt, analytics);
  forget_dispatch(data_folder, launch_id);
  journal.closing("already_ended", launch_ended_kind(data_folder, launch_id));
  return answer(launch_id, "already_ended");
}

SshRunner runner_or_default(const SshRunner& ssh) {
  return ssh ? ssh : ssh_runner(ssh_limit(kSshLongLimit));
}

// A run on another machine that this computer holds no record of: the journal alone keeps it.
Result<json::Value> stop_unrecorded_remote(const std::filesystem::path& data_folder, const std::string& launch_id,
                                           const std::string& target, std::string_view end_kind, int64_t now,
                                           const SshRunner& ssh) {
  const json::Value view = json::Value::object(
      {{"dispatch", json::Value::object({{"target", json::Value::string(target)}})},
       {"launch_id", json::Value::string(launch_id)}});
  const StopJournal journal(data_folder, view, end_kind, now);
  journal.intent();
  Result<bool> stopped = stop_remote_session(target, launch_id, runner_or_default(ssh));
  if (!stopped.ok()) {
    journal.closing("failed", std::nullopt);
    return std::move(stopped).error();
  }
  journal.closing(*stopped ? "stopped" : "already_ended",
                  *stopped ? std::optional<std::string>(end_kind) : std::nullopt);
  return json::Value::object({{"launch_id", json::Value::string(launch_id)},
                              {"state", json::Value::string(*stopped ? "stopped" : "already_ended")},
                              {"target", json::Value::string(target)}});
}

}  // namespace

bool stop_in_progress(std::string_view launch_id) {
  StopsInProgress& list = stops();
  MutexLock lock(list.mutex);
  return std::find(list.ids.begin(), list.ids.end(), launch_id) != list.ids.end();
}

void revert_launch_end(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind) {
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return;
  const json::Value end = member_or_null(*record, "ended");
  const json::Value* ended_kind = end.is_object() ? end.find("kind") : nullptr;
  if (!ended_kind || !ended_kind->is_string() || ended_kind->as_string() != kind) return;
  json::put_member(*record, "ended", json::Value::null());
  json::put_member(*record, "ended_at", json::Value::null());
  (void)write_launch_record(data_folder, launch_id, *record);
}

Result<json::Value> stop_dispatch(const std::filesystem::path& data_folder, const std::string& launch_id,
                                  const std::optional<std::string>& target, std::string_view end_kind, int64_t now,
                                  const Clock& clock, AnalyticsHandle* analytics, const StopRounds& rounds,
                                  const SshRunner& ssh) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) {
    if (!target || !valid_short_id(launch_id)) return Error{dispatch_message::kNoLaunch};
    return stop_unrecorded_remote(data_folder, launch_id, *target, end_kind, now, ssh);
  }
  const json::Value* dispatch = dispatch_of(*record);
  if (!dispatch) return Error{dispatch_message::kNotDispatched};
  if (ended(*record)) {
    forget_dispatch(data_folder, launch_id);
    return answer(launch_id, "already_ended");
  }

  StopEntry entry(launch_id);
  const StopJournal journal(data_folder, *record, end_kind, now);
  journal.intent();
  const json::Value there = member_or_null(*dispatch, "target");
  if (there.is_string()) {
    Result<bool> stopped = stop_remote_session(there.as_string(), launch_id, runner_or_default(ssh));
    if (!stopped.ok()) {
      journal.closing("failed", std::nullopt);
      return std::move(stopped).error();
    }
    // Whether or not a process was found there, the run has ended; its dispatch record stays.
    if (note_dispatch_end(data_folder, launch_id, end_kind, now, std::nullopt, analytics)) {
      journal.closing("stopped", std::string(end_kind));
      return answer(launch_id, "stopped");
    }
    journal.closing("already_ended", launch_ended_kind(data_folder, launch_id));
    return answer(launch_id, "already_ended");
  }
  const LocalSession session = local_session(data_folder, *record, clock);
  if (!session.live) return settle_gone(data_folder, launch_id, journal, now, analytics);

  const bool marked = note_dispatch_end(data_folder, launch_id, end_kind, now, std::nullopt, analytics);
  Status stopped = end_local_session(*session.folder, clock, rounds);
  if (!stopped.ok()) {
    if (marked) revert_launch_end(data_folder, launch_id, end_kind);
    journal.closing("failed", std::nullopt);
    return std::move(stopped).error();
  }
  forget_dispatch(data_folder, launch_id);
  if (marked) {
    journal.closing("stopped", std::string(end_kind));
    return answer(launch_id, "stopped");
  }
  journal.closing("already_ended", launch_ended_kind(data_folder, launch_id));
  return answer(launch_id, "already_ended");
}

Result<json::Value> stop_dispatch_if_gone(const std::filesystem::path& data_folder, const std::string& launch_id,
                                          int64_t now, const Clock& clock, AnalyticsHandle* analytics) {
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return Error{dispatch_message::kNoLaunch};
  const json::Value* dispatch = dispatch_of(*record);
  if (!dispatch) return Error{dispatch_message::kNotDispatched};
  if (ended(*record)) return answer(launch_id, "already_ended");
  if (!member_or_null(*dispatch, "target").is_null()) return Error{dispatch_message::kStillRunning};
  if (local_session(data_folder, *record, clock).live) return Error{dispatch_message::kStillRunning};
  const StopJournal journal(data_folder, *record, "stopped", now);
  journal.intent();
  return settle_gone(data_folder, launch_id, journal, now, analytics);
}

}  // namespace lanternwick
