// The one background writer of the usage readings that Claude answers carry in their rate-limit
// headers. The request path only hands a reading over (`submit`, which never blocks or waits);
// the writer keeps the latest reading per account and records them at most once a second, on a
// blocking thread, through the store's guarded usage recording (`record_usage_observation`): a
// reading is refused when the account's credential is no longer the one the request used (a
// renewal replaced it meanwhile) or a newer reading is stored, and nothing writes the credential.
//
//   auto writer = UsageEvidenceWriter::for_store(runtime, store, system_clock());
//   if (auto usage = usage_from_response_headers(answer.headers(), now)) writer->submit(account.id, used, *usage);
//
// The proxy's stop flushes it (`flush`): the readings waiting for the next batch are recorded at
// once and a batch being recorded is waited for, so a clean stop saves them with the store.
// Loops: one writer task at a time, spawned on the runtime when a reading arrives and none runs;
// the recording itself runs on the blocking pool. Thread-safety: `submit` may be called from any
// thread; one short lock guards the pending readings and is never held while recording.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"

namespace lanternwick {

class UsageEvidenceWriter : public std::enable_shared_from_this<UsageEvidenceWriter> {
 public:
  // Records one account's reading; blocking, its failure is the store's to judge and is dropped.
  using Record = std::function<void(const std::string& account_id, const Credential& used, const Usage& reading)>;
  // Waits the given time; the default is a timer on the writer task's loop.
  using Sleep = std::function<Task<void>(std::chrono::steady_clock::duration)>;

  static constexpr std::chrono::seconds kSpacing{1};

  // Records through the store's guarded usage recording; the store's clock is its own.
  static std::shared_ptr<UsageEvidenceWriter> for_store(AsyncRuntime& runtime, std::shared_ptr<AccountStore> store,
                                                        const Clock& clock);
  static std::shared_ptr<UsageEvidenceWriter> create(AsyncRuntime& runtime, Record record, const Clock& clock,
                                                     Sleep sleep = {});

  // Keeps `reading` as the account's latest, replacing one not yet recorded.
  void submit(const std::string& account_id, Credential used, Usage reading);
  // Records the readings not yet recorded now, without waiting out the batch's second, and
  // waits for a batch being recorded, for at most `limit`; true when all were recorded in time.
  // Any task of the runtime may await it.
  Task<bool> flush(std::chrono::steady_clock::duration limit);

  UsageEvidenceWriter(AsyncRuntime& runtime, Record record, const Clock& clock, Sleep sleep);

 private:
  struct Pending {
    Credential used;
    Usage reading;
  };
  Task<void> run();
  Task<void> record_batch(std::map<std::string, Pending> batch);

  AsyncRuntime& runtime_;
  Record record_;
  const Clock& clock_;
  Sleep sleep_;
  Mutex mutex_;
  std::map<std::string, Pending> pending_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  // Batches being recorded at this moment, by the writer task or a flush.
  WatchValue<int> recording_{0};
  // When the last batch began; only the running writer task reads and writes it.
  std::optional<std::chrono::steady_clock::time_point> last_batch_;
};

}  // namespace lanternwick
