#include "runtime/handlers/analytics.h"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/blocking.h"
#include "base/json/json_writer.h"
#include "base/unix_time.h"
#include "core/log/error_counts.h"
#include "core/log/event_log.h"
#include "core/statistics/installation_record.h"
#include "runtime/control/owner_version.h"

namespace lanternwick {
namespace {

using json::Value;
constexpr int64_t kSessionReuseSecs = 3600;
constexpr int64_t kEventMaxAgeSecs = 82'800;  // 23 hours
constexpr size_t kBatchLimit = 25;
constexpr int64_t kFirstRetrySecs = 60;
constexpr int64_t kLaterRetrySecs = 600;
constexpr auto kUploadDeadline = std::chrono::seconds(10);

int64_t now_secs(const AnalyticsHandle& handle) { return std::max<int64_t>(0, handle.clock().unix_now_secs()); }

// An object whose members stand in ascending byte order of their keys.
Value ordered(Value::Members members) {
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return Value::object(std::move(members));
}

AnalyticsState new_state(const Snapshot& snapshot, int64_t now) {
  AnalyticsState state;
  state.rule = kAnalyticsStateRule;
  state.installed = true;
  state.disclosed_at = now;
  std::map<std::string, KnownAccount> known;
  for (const Account& a : snapshot.accounts) {
    known[a.id] = KnownAccount{std::string(provider_name(a.provider)), std::string(account_kind_name(a.kind))};
  }
  state.known = std::move(known);
  return state;
}

void note_notice_seen(AnalyticsState& state, int64_t now) {
  state.notice_at = now;
  state.notice_version = kAnalyticsNoticeVersion;
  state.shown_version = kAnalyticsNoticeVersion;
}

// A new session id: the decimal text of the seconds times 100000000 plus a fresh random UUID,
// read as a 128-bit number, below 100000000. None when the system gives no random bytes.
std::optional<std::string> new_session_id(AnalyticsHandle& handle, int64_t now) {
  Result<std::string> uuid = new_uuid_v4(handle.random());
  if (!uuid.ok()) return std::nullopt;
  unsigned __int128 random = 0;
  for (char c : *uuid) {
    if (c == '-') continue;
    random = (random << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  unsigned __int128 sum = static_cast<unsigned __int128>(now) * 100'000'000 + random % 100'000'000;
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return text;
}

// The session of an event at `now`: the current one when the last event is at most an hour
// before, else a new one; none when a new one cannot be made.
std::optional<std::string> session_for(AnalyticsHandle& handle, int64_t now) {
  auto session = handle.session().lock();
  if (session->id.empty() || now - session->last_used > kSessionReuseSecs) {
    std::optional<std::string> fresh = new_session_id(handle, now);
    if (!fresh) return std::nullopt;
    session->id = std::move(*fresh);
  }
  session->last_used = now;
  return session->id;
}

std::string event_time_text(int64_t now) {
  std::string text = format_unix_time(now).value_or("1970-01-01T00:00:00Z");
  text.insert(text.size() - 1, ".000");
  return text;
}

std::string batch_body(const std::vector<AnalyticsEvent>& batch) {
  json::Writer w;
  w.begin_array();
  for (const AnalyticsEvent& e : batch) {
    w.begin_object();
    w.key("timestamp").string(e.timestamp);
    w.key("sessionId").string(e.session_id);
    w.key("eventName").string(e.name);
    w.key("systemProps").value(e.system_props);
    w.key("props").value(e.props);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

// Clears the flag of a running flush on every way out.
struct FlushRunning {
  std::shared_ptr<AnalyticsHandle> handle;
  ~FlushRunning() { handle->flush_running().store(false); }
};

}  // namespace

AnalyticsSettings analytics_settings(const EnvLookup& environment) {
  AnalyticsSettings settings;
  settings.base = endpoint_base(kAnalyticsEndpoint, "", environment);
  settings.app_key = environment("LANTERNWICK_ANALYTICS_KEY").value_or("");
  return settings;
}

std::shared_ptr<AnalyticsHandle> make_analytics_handle(AnalyticsSettings settings,
                                                       const std::filesystem::path& data_dir,
                                                       const Snapshot& snapshot, std::shared_ptr<HttpClient> client,
                                                       const Clock& clock, RandomSource& random) {
  if (!settings.complete() || !client) return nullptr;
  const int64_t now = std::max<int64_t>(0, clock.unix_now_secs());
  const std::filesystem::path file = data_dir / kAnalyticsStateFile;
  Result<std::optional<AnalyticsState>> saved = load_analytics_state(file);
  if (!saved.ok()) {
    // A state that cannot be read goes aside whole before the fresh one is written: the person's
    // choice it may hold is kept for them, and the notice is shown again before anything is sent.
    const bool kept = set_aside_analytics_state(file, now).ok();
    log_event("analytics_state_set_aside", {{"file", "analytics-state"}, {"outcome", kept ? "kept" : "failed"}});
  }
  const bool fresh = !saved.ok() || !*saved;
  AnalyticsState state = fresh ? new_state(snapshot, now) : **saved;
  const bool on = state.enabled.value_or(true);
  auto handle = std::make_shared<AnalyticsHandle>(std::move(settings), data_dir, std::move(client), std::move(state),
                                                  clock, random);
  handle->switched_on().store(on);
  if (fresh) {
    auto locked = handle->state().lock();
    write_analytics_state(*handle, *locked);
  }
  return handle;
}

Value analytics_unavailable_answer() {
  return Value::object({{"available", Value::boolean(false)},
                        {"enabled", Value::boolean(false)},
                        {"notice_pending", Value::boolean(false)}});
}

Value analytics_answer(AnalyticsHandle& handle) {
  auto state = handle.state().lock();
  Result<std::optional<Installation>> installation = read_installation(handle.data_dir());
  const bool on = handle.switched_on().load();
  Value held = Value::null();
  if (on && !installation.ok()) {
    held = Value::string("shared_unreadable");
  } else if (on && state->shown_version < kAnalyticsNoticeVersion) {
    held = Value::string("notice");
  }
  const bool sending = on && held.is_null();
  Value id = installation.ok() && *installation ? Value::string((*installation)->id) : Value::null();
  return Value::object({{"available", Value::boolean(true)},
                        {"enabled", Value::boolean(on)},
                        {"held", std::move(held)},
                        {"installation_id", std::move(id)},
                        {"notice_pending", Value::boolean(state->notice_version < kAnalyticsNoticeVersion)},
                        {"notice_version", Value::unsigned_integer(kAnalyticsNoticeVersion)},
                        {"sending", Value::boolean(sending)},
                        {"shared_no", Value::boolean(state->shared_no)}});
}

Value set_analytics(AnalyticsHandle& handle, bool enabled) {
  {
    auto state = handle.state().lock();
    state->enabled = enabled;
    state->shared_no = false;
    if (state->notice_version < kAnalyticsNoticeVersion) note_notice_seen(*state, now_secs(handle));
    write_analytics_state(handle, *state);
    handle.switched_on().store(enabled);
  }
  if (!enabled) {
    clear_analytics_queue(handle);
    EventLog& log = process_event_log();
    MutexLock counts(log.error_counts_lock());
    (void)log.take_problem_counts();
    write_error_counts(handle.data_dir() / kErrorCountsFile, {});
  }
  return analytics_answer(handle);
}

Value analytics_notice_seen(AnalyticsHandle& handle) {
  {
    auto state = handle.state().lock();
    if (state->notice_version < kAnalyticsNoticeVersion) {
      note_notice_seen(*state, now_secs(handle));
      write_analytics_state(handle, *state);
    }
  }
  return analytics_answer(handle);
}

Value analytics_notice_shown(AnalyticsHandle& handle) {
  {
    auto state = handle.state().lock();
    if (state->shown_version < kAnalyticsNoticeVersion) {
      state->shown_version = kAnalyticsNoticeVersion;
      write_analytics_state(handle, *state);
    }
  }
  return analytics_answer(handle);
}

Result<Value> analytics_operation(RuntimeState* runtime, std::optional<bool> enabled) {
  std::shared_ptr<AnalyticsHandle> handle = runtime ? runtime->analytics_handle() : nullptr;
  if (!handle) {
    if (enabled) return Error{kAnalyticsInstalledOnly};
    return analytics_unavailable_answer();
  }
  if (enabled) return set_analytics(*handle, *enabled);
  return analytics_answer(*handle);
}

void write_analytics_state(AnalyticsHandle& handle, const AnalyticsState& state) {
  if (!save_analytics_state(handle.state_file(), state).ok()) {
    log_event("analytics_state_unwritable", {{"file", "analytics-state"}});
  }
}

size_t queued_event_count(AnalyticsHandle& handle) {
  auto queue = handle.queue().lock();
  return queue.poisoned() ? 0 : queue->size();
}

void clear_analytics_queue(AnalyticsHandle& handle) {
  auto queue = handle.queue().lock();
  if (!queue.poisoned()) queue->clear();
}

SharedRefusal apply_shared_refusal(AnalyticsState& state, const std::filesystem::path& data_dir) {
  if (state.enabled || (state.sent && state.rule > 2)) return SharedRefusal::unchanged;
  Result<std::optional<Installation>> installation = read_installation(data_dir);
  if (!installation.ok()) return SharedRefusal::unreadable;
  if (!*installation || (*installation)->analytics) return SharedRefusal::unchanged;
  state.enabled = false;
  state.shared_no = true;
  return SharedRefusal::changed;
}

bool prepare_analytics_event(AnalyticsHandle& handle, std::string_view name, Value::Members props) {
  if (!handle.switched_on().load()) return false;
  Result<LoadedInstallation> installation = load_installation(handle.data_dir(), handle.clock(), handle.random());
  if (!installation.ok()) return false;
  const std::string& id = installation->installation.id;
  // The installation's own members replace any of the same name the caller gave.
  std::erase_if(props, [](const json::Member& m) {
    return m.key == "install_id" || m.key == "iid" || m.key == "environment";
  });
  props.push_back({"install_id", Value::string(id)});
  props.push_back({"iid", Value::string(id)});
  props.push_back({"environment", Value::string("production")});
  const std::string version = kLanternwickVersion;
  Value system = ordered({{"isDebug", Value::boolean(false)},
                          {"osName", Value::string("Linux")},
                          {"appVersion", Value::string(version)},
                          {"sdkVersion", Value::string("lanternwick-analytics@" + version)}});
  const int64_t now = now_secs(handle);
  std::optional<std::string> session = session_for(handle, now);
  if (!session) return false;
  AnalyticsEvent event;
  event.session_id = std::move(*session);
  event.timestamp = event_time_text(now);
  event.name = std::string(name);
  event.system_props = std::move(system);
  event.props = ordered(std::move(props));
  event.time = now;
  event.sequence = handle.sequence().fetch_add(1);
  auto queue = handle.queue().lock();
  queue->push_back(std::move(event));
  while (queue->size() > kAnalyticsQueueLimit) queue->pop_front();
  return true;
}

Task<void> upload_analytics(std::shared_ptr<AnalyticsHandle> handle, TaskContext context) {
  const int64_t now = now_secs(*handle);
  if (handle->retry_at().load() > now) co_return;
  if (handle->flush_running().exchange(true)) co_return;
  FlushRunning running{handle};
  if (!handle->switched_on().load()) {
    clear_analytics_queue(*handle);
    co_return;
  }
  const bool shown_and_allowed = run_blocking(context, [&] {
    if (!load_installation(handle->data_dir(), handle->clock(), handle->random()).ok()) return false;
    {
      auto state = handle->state().lock();
      if (state.poisoned() || state->shown_version < kAnalyticsNoticeVersion) return false;
    }
    auto state = handle->state().lock();
    if (apply_shared_refusal(*state, handle->data_dir()) != SharedRefusal::changed) return true;
    write_analytics_state(*handle, *state);
    handle->switched_on().store(false);
    return false;
  });
  if (!shown_and_allowed) {
    if (!handle->switched_on().load()) clear_analytics_queue(*handle);
    co_return;
  }

  std::vector<AnalyticsEvent> batch;
  {
    auto queue = handle->queue().lock();
    if (queue.poisoned()) co_return;
    std::erase_if(*queue, [&](const AnalyticsEvent& e) { return e.time < now - kEventMaxAgeSecs; });
    const size_t n = std::min(queue->size(), kBatchLimit);
    batch.assign(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (batch.empty()) co_return;

  ClientRequest request;
  request.method = "POST";
  request.url = handle->settings().base + "/api/v0/events";
  request.headers.add("App-Key", handle->settings().app_key);
  request.headers.add("content-type", "application/json");
  request.body = batch_body(batch);
  request.deadline = std::chrono::steady_clock::now() + kUploadDeadline;
  int status = 0;
  {
    auto answer = co_await handle->client()->open(std::move(request));
    if (answer.ok()) status = (*answer)->status();
  }
  const bool sent = status >= 200 && status <= 299;
  const bool refused = status == 400 || status == 404;
  const char* outcome = sent ? "sent" : refused ? "refused" : "deferred";
  log_event("analytics_flush", {{"outcome", outcome}, {"events", static_cast<int64_t>(batch.size())}});
  if (!sent && !refused) {
    const int64_t retry = handle->retry_at().load();
    handle->retry_at().store(now + (retry <= 0 ? kFirstRetrySecs : kLaterRetrySecs));
    co_return;
  }
  handle->retry_at().store(0);
  if (sent) {
    run_blocking(context, [&] {
      auto state = handle->state().lock();
      if (state->sent) return;
      state->sent = true;
      write_analytics_state(*handle, *state);
    });
  }
  std::set<uint64_t> taken;
  for (const AnalyticsEvent& e : batch) taken.insert(e.sequence);
  auto queue = handle->queue().lock();
  std::erase_if(*queue, [&](const AnalyticsEvent& e) { return taken.count(e.sequence) > 0; });
}

void start_analytics_flush(std::shared_ptr<AnalyticsHandle> handle, const IoExecutor& executor) {
  boost::asio::co_spawn(executor, upload_analytics(std::move(handle), TaskContext{}), boost::asio::detached);
}

}  // namespace lanternwick
