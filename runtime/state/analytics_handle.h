// The analytics handle: what the service keeps while usage counts can be sent (an endpoint base
// and an app key are set). It holds the saved analytics state, the analytics session, the queue
// of prepared events (oldest first, at most 200), the retry time of the uploads, the events'
// sequence counter, the switched-on flag and the flag of a running flush. The runtime state keeps
// one in a slot; every user holds its own reference.
// Thread-safety: the three locks are poisoning locks taken in the order state, session, queue
// (never the other way round); the event log's error counts lock is never taken under the state
// lock. The atomics are read and written without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "async/async_sync.h"
#include "async/http/http_client.h"
#include "base/clock.h"
#include "base/identifiers.h"
#include "base/json/json_value.h"
#include "core/statistics/analytics_state.h"

namespace lanternwick {

inline constexpr size_t kAnalyticsQueueLimit = 200;

// One prepared event, as it is uploaded.
struct AnalyticsEvent {
  std::string timestamp;  // 2026-01-31T08:05:09.000Z
  std::string session_id;
  std::string name;
  json::Value system_props;
  json::Value props;
  int64_t time = 0;  // the same moment, in seconds
  uint64_t sequence = 0;
};

struct AnalyticsSession {
  std::string id;
  int64_t last_used = 0;
};

// Where the uploads go; both empty unless the build or the environment names them.
struct AnalyticsSettings {
  std::string base;
  std::string app_key;
  bool complete() const { return !base.empty() && !app_key.empty(); }
};

class AnalyticsHandle {
 public:
  AnalyticsHandle(AnalyticsSettings settings, std::filesystem::path data_dir, std::shared_ptr<HttpClient> client,
                  AnalyticsState state, const Clock& clock, RandomSource& random)
      : settings_(std::move(settings)),
        data_dir_(std::move(data_dir)),
        client_(std::move(client)),
        clock_(clock),
        random_(random),
        state_(std::move(state)) {}
  AnalyticsHandle(const AnalyticsHandle&) = delete;
  AnalyticsHandle& operator=(const AnalyticsHandle&) = delete;

  const AnalyticsSettings& settings() const { return settings_; }
  // The folder of "installation.json", "error-counts.json" and the state file.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path state_file() const { return data_dir_ / kAnalyticsStateFile; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const Clock& clock() const { return clock_; }
  RandomSource& random() { return random_; }

  Poisonable<AnalyticsState>& state() { return state_; }
  Poisonable<AnalyticsSession>& session() { return session_; }
  Poisonable<std::deque<AnalyticsEvent>>& queue() { return queue_; }
  // No upload starts before this time (seconds); 0 means none.
  std::atomic<int64_t>& retry_at() { return retry_at_; }
  std::atomic<uint64_t>& sequence() { return sequence_; }
  std::atomic<bool>& switched_on() { return switched_on_; }
  std::atomic<bool>& flush_running() { return flush_running_; }

 private:
  const AnalyticsSettings settings_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<HttpClient> client_;
  const Clock& clock_;
  RandomSource& random_;
  Poisonable<AnalyticsState> state_;
  Poisonable<AnalyticsSession> session_;
  Poisonable<std::deque<AnalyticsEvent>> queue_;
  std::atomic<int64_t> retry_at_{0};
  std::atomic<uint64_t> sequence_{0};
  std::atomic<bool> switched_on_{false};
  std::atomic<bool> flush_running_{false};
};

}  // namespace lanternwick
