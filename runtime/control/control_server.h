// The owner's end of the control channel: two routes on the runtime's HTTP server, on loopback. GET
// "/v1/hello" proves that this process holds the descriptor's token; POST "/v1/control" carries
// one operation under the bearer token and answers one reply. Requests pass the header checks,
// the token, then three gates: 32 places between authorization and class admission and 16
// running changes, each refusing at once with 429 when full, and 16 running reads, for which a
// read waits up to the read wait (10 s) before it is refused so.
// Connections are bounded too: a head must arrive within the header-read limit (else the
// connection closes without an answer); at most 64 connections may be open on which no
// authorized request arrived (a hello proves the server, not the client), the oldest of those
// closed for a newer one, a silent one before one that was answered a hello; and at most 256 in
// all, a newcomer beyond that closed at once.
// A stopping server answers 503 to a request still arriving and to one that arrives later.
// Refusals are logged as "control_refused" at most once every few seconds per reason, with their
// count (runtime/control/refusal_log.h).
//
// The server knows operations only through the `ControlReader` the service gives it.
// Thread-safety: `start` and `stop` may be called from any thread; each connection is served on
// its own strand of the given executor (see http_server.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace lanternwick {

// What a control request's code reported while it ran: store lock waits, credential reads and
// named steps. Counters are atomic; the step list has its own lock.
struct RequestMeasurements {
  std::atomic<bool> lock_measured{false};
  std::atomic<uint64_t> lock_wait_us{0};
  std::atomic<uint64_t> vault_reads{0};
  std::atomic<uint64_t> vault_time_us{0};

  void note_lock_wait(std::chrono::nanoseconds waited);
  void note_vault_read(std::chrono::nanoseconds took);
  // Adds whole milliseconds to the named step, appending the name when it is new.
  void add_step_ms(std::string_view name, uint64_t ms);
  std::vector<std::pair<std::string, uint64_t>> steps() const;

 private:
  mutable Mutex steps_mutex_;
  std::vector<std::pair<std::string, uint64_t>> steps_ GUARDED_BY(steps_mutex_);
};

// One control body, read as an operation by the service.
struct ControlRequest {
  std::string name;                          // the operation's name, for the log
  bool is_read = false;                      // admitted through the read gate, else the change gate
  std::optional<std::string> scope_refusal;  // answered as an error reply; nothing runs
  // Runs the operation; completes with its answer or a message for the person.
  std::function<boost::asio::awaitable<Result<json::Value>>(std::shared_ptr<RequestMeasurements>)> run;
};

// Reads a body as one operation; none when it is not one (answered 400).
using ControlReader = std::function<std::optional<ControlRequest>(std::string_view body)>;

struct ControlServerOptions {
  // Reads the body of a request marked "x-lanternwick-serve" (a command the restricted ssh entry
  // hands on); none: such requests are refused (400).
  ControlReader serve_reader;
  std::chrono::milliseconds header_read_limit{10'000};
  std::chrono::milliseconds body_time_limit{10'000};
  std::chrono::milliseconds slow_request{5'000};
  size_t max_unproved_connections = 64;
  size_t max_connections = 256;
  size_t general_places = 32;
  size_t read_places = 16;
  std::chrono::milliseconds read_wait{10'000};  // how long a read waits for a read place
  size_t change_places = 16;
  size_t body_limit = 131'072;
  const Clock* clock = &system_clock();  // spaces the refusals' log lines
};

namespace control_start_message {
inline constexpr char kListener[] = "Control listener unavailable.";
inline constexpr char kAddress[] = "Control address unavailable.";
inline constexpr char kMetadata[] = "Control metadata unavailable.";
}  // namespace control_start_message

class ControlServer;

// Binds 127.0.0.1 on a port the system chooses, makes a fresh token, writes "control.json" in
// `data_dir` and starts serving. Fails with the texts above or the private write's message.
Result<std::shared_ptr<ControlServer>> start_control_server(boost::asio::any_io_executor executor,
                                                            std::string data_dir, ControlReader reader,
                                                            ControlServerOptions options = {});

class ControlServer {
 public:
  ~ControlServer();

  const std::string& address() const;  // "127.0.0.1:<port>"
  uint16_t port() const;
  const std::string& descriptor_path() const;

  // Stops accepting and starting operations, closes idle connections, answers 503 to requests
  // still arriving, and waits for admitted operations until every connection has ended or
  // `deadline` passes. True when everything ended in time; connections still open then are
  // closed (an operation still running goes on, its reply is lost).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  friend Result<std::shared_ptr<ControlServer>> start_control_server(boost::asio::any_io_executor, std::string,
                                                                     ControlReader, ControlServerOptions);
  explicit ControlServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lanternwick
