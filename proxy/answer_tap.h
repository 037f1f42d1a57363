// The answer tap: the body the proxy hands the agent in place of the upstream answer. It passes
// every frame on unchanged and at once, feeds each one to the answer's `UsageRecord`, and when
// the body ends, fails or is dropped records the answer (core/tokens/answer_recording.h): cost,
// journal line, day spend and token tallies. A successful answer that ends early (upstream
// failure, or the agent went away) also leaves the store event "proxy" / "aborted". The request
// slot is held until the tap goes.
//
//   RecordingContext context;
//   context.recording = {.account_id = account.id, .statistics_key = key, .spend_key = own_pool,
//                        .usage = success ? std::optional<UsageRecord>(UsageRecord{}) : std::nullopt,
//                        .persist_folder = own_group_is_tokens ? data_folder : std::nullopt,
//                        .tallies = state.tallies.get(), .token_spend = state.token_spend.get(),
//                        .price = provider_is_claude};
//   context.store = state.store.get();
//   context.request_slot = std::move(slot);  // or among `holds`, with anything else the request keeps
//   context.log_abort = success;
//   answer.body = make_answer_tap(std::move(upstream_stream), std::move(context));
//
// Also here: the background save of the day's spend and the gate's setup.
// Loops: the tap runs on the loop of the task that reads it; recording work that touches files
// (a token-step journal line, the abort event's store commit) goes through the blocking bridge,
// and the spend file is saved on the blocking pool. Thread-safety: one tap is read by one task.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_types.h"
#include "base/clock.h"
#include "core/store/account_store.h"
#include "core/tokens/answer_recording.h"
#include "core/tokens/token_gate.h"
#include "proxy/request_slots.h"

namespace lanternwick {

// What an answer tap carries for the recording.
struct RecordingContext {
  AnswerRecording recording;
  AccountStore* store = nullptr;        // for the abort event; outlives the tap, as the recording's figures do
  RequestSlot request_slot;             // held until the tap goes
  std::vector<std::shared_ptr<void>> holds;  // anything else let go with the tap
  bool log_abort = false;               // the upstream status was a success (200 to 299)
  const Clock* clock = &system_clock();
};

// The context is moved once, straight into the tap: it holds a dozen texts, and every move of it
// copies each short one.
std::shared_ptr<BodySource> make_answer_tap(std::shared_ptr<BodySource> upstream, RecordingContext&& context);

// Runs `spend->save()` on the runtime's blocking pool and returns at once (in place when the
// calling thread belongs to no runtime); counted in `saves_in_flight` until it ends.
void save_token_spend_later(std::shared_ptr<TokenSpendState> spend);

// Waits, in 10-millisecond steps and at most `limit`, until no background save of the spend is
// running; for the proxy's stop. True when none is left.
Task<bool> wait_for_token_spend_saves(std::shared_ptr<TokenSpendState> spend,
                                      std::chrono::milliseconds limit = std::chrono::seconds(1));

// The proxy's gate over `store`, "spend.json" of `data_folder` and `spend`, retrying failed
// saves in the background. Callers on a loop run the gate through the blocking bridge:
//   GateResult verdict = run_blocking([&] { return group_gate(*gate, pool, now); });
std::shared_ptr<TokenGate> make_token_gate(std::shared_ptr<const AccountStore> store,
                                           std::filesystem::path data_folder,
                                           std::shared_ptr<TokenSpendState> spend);

}  // namespace lanternwick
