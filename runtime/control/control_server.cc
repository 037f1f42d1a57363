#include "runtime/control/control_server.h"

#include "runtime/control/control_client.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/log/event_log.h"
#include "base/json/json_writer.h"
#include "runtime/control/control_file.h"
#include "async/async_sync.h"
#include "async/http/http_server.h"
#include "runtime/control/owner_version.h"
#include "runtime/control/refusal_log.h"
#include "runtime/operations/reply.h"
#include "async/http/request_helpers.h"
#include "platform/process_facts.h"

namespace lanternwick {

void RequestMeasurements::note_lock_wait(std::chrono::nanoseconds waited) {
  lock_measured.store(true);
  uint64_t us = waited.count() <= 0 ? 0 : static_cast<uint64_t>(waited.count()) / 1000;
  uint64_t seen = lock_wait_us.load();
  while (!lock_wait_us.compare_exchange_weak(seen, seen > UINT64_MAX - us ? UINT64_MAX : seen + us)) {
  }
}

void RequestMeasurements::note_vault_read(std::chrono::nanoseconds took) {
  vault_reads.fetch_add(1);
  uint64_t us = took.count() <= 0 ? 0 : static_cast<uint64_t>(took.count()) / 1000;
  uint64_t seen = vault_time_us.load();
  while (!vault_time_us.compare_exchange_weak(seen, seen > UINT64_MAX - us ? UINT64_MAX : seen + us)) {
  }
}

void RequestMeasurements::add_step_ms(std::string_view name, uint64_t ms) {
  MutexLock lock(steps_mutex_);
  for (auto& [step, total] : steps_) {
    if (step == name) {
      total = total > UINT64_MAX - ms ? UINT64_MAX : total + ms;
      return;
    }
  }
  steps_.emplace_back(std::string(name), ms);
}

std::vector<std::pair<std::string, uint64_t>> RequestMeasurements::steps() const {
  MutexLock lock(steps_mutex_);
  return steps_;
}

namespace {

constexpr char kHelloPath[] = "/v1/hello";
constexpr char kControlPath[] = "/v1/control";
constexpr std::chrono::milliseconds kDrainTime{200};
// The head of a request may not exceed what the HTTP parser allows by default.
constexpr size_t kHeaderLimit = 8 * 1024;

// A place in a gate that never waits; given back when it goes away.
class Place {
 public:
  Place() = default;
  explicit Place(std::atomic<size_t>* used) : used_(used) {}
  Place(Place&& other) noexcept : used_(std::exchange(other.used_, nullptr)) {}
  Place& operator=(Place&& other) noexcept {
    release();
    used_ = std::exchange(other.used_, nullptr);
    return *this;
  }
  ~Place() { release(); }
  void release() {
    if (used_) used_->fetch_sub(1);
    used_ = nullptr;
  }

 private:
  std::atomic<size_t>* used_ = nullptr;
};

std::optional<Place> try_take(std::atomic<size_t>& used, size_t places) {
  size_t seen = used.load();
  while (seen < places) {
    if (used.compare_exchange_weak(seen, seen + 1)) return Place(&used);
  }
  return std::nullopt;
}

int64_t saturated(uint64_t n) { return n > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n); }

std::string reply_text(Result<json::Value> answer) {
  return write_reply(answer.ok() ? Reply::answer(std::move(*answer)) : Reply::failure(answer.message()));
}

}  // namespace

struct ControlServer::State {
  explicit State(ControlServerOptions o)
      : options(std::move(o)), read_gate(options.read_places), refusals(*options.clock) {}

  ControlServerOptions options;
  ControlReader reader;
  std::string token;
  std::string address;
  uint16_t port = 0;
  std::string descriptor_path;
  std::unique_ptr<HttpServer> http;

  std::atomic<size_t> general_used{0};
  AsyncSemaphore read_gate;
  std::atomic<size_t> changes_used{0};
  std::atomic<bool> stopping{false};
  RefusalLog refusals;

  // Counts the refusal for the log and answers `status` with an empty body.
  HttpResponse refusal(int status, std::string_view reason) {
    refusals.note(status, reason);
    return HttpResponse::empty(status);
  }
  std::optional<int> common_checks(const HttpRequest& req) const;
  HttpResponse hello(HttpRequest& req) const;
  Task<HttpResponse> control(HttpRequest& req);
};

std::optional<int> ControlServer::State::common_checks(const HttpRequest& req) const {
  if (req.query) return 403;
  if (req.headers.count("origin") > 0 || req.headers.count("upgrade") > 0) return 403;
  if (req.headers.count("host") != 1 || req.host_white_space) return 403;
  std::string_view host = *req.headers.first("host");
  if (!header_text(host) || host != address) return 403;
  return std::nullopt;
}

HttpResponse ControlServer::State::hello(HttpRequest& req) const {
  if (common_checks(req)) return HttpResponse::empty(403);
  auto challenge = req.headers.first("x-lanternwick-challenge");
  if (!challenge || !header_text(*challenge) || !is_hex64(*challenge)) return HttpResponse::empty(400);
  json::Writer w;
  w.begin_object().key("proof").string(control_proof(token, *challenge)).end_object();
  HttpResponse res = HttpResponse::json(200, std::move(w).take());
  res.headers.add("x-lanternwick-version", kLanternwickVersion);
  // A hello proves this server to the client, not the client to us: the connection stays
  // counted among the unproved ones until an authorized request arrives on it. But a client
  // that greeted once is on its way to that request on this connection: it makes room only after
  // the silent ones and those that greet again and again, the one that greeted longest ago
  // first, so that greeters silent since their hello keep no client out; one whose request has
  // begun never does, and when only those are left, a newcomer is closed instead, before its
  // hello, which its client tries again. One that made room already gets no answer, which its
  // client tries again too, rather than one on a connection about to close under its request.
  if (!req.mark_connection_heard()) return HttpResponse::none();
  return res;
}

Task<HttpResponse> ControlServer::State::control(HttpRequest& req) {
  // A stopping server starts nothing new, and says so: 503, after which the connection closes.
  if (stopping.load()) co_return refusal(503, "stopping");
  if (common_checks(req)) co_return refusal(403, "unsafe_request");
  const std::string expected = "Bearer " + token;
  auto authorization = req.headers.values("authorization");
  if (authorization.size() != 1 || !secret_equals(authorization[0], expected)) {
    co_return refusal(401, "unauthorized");
  }
  auto general = try_take(general_used, options.general_places);
  if (!general) co_return refusal(429, "busy");
  // A connection that made room is closing: the operation is not run for an answer that is lost.
  if (!req.mark_connection()) co_return HttpResponse::none();

  BodyRead body = co_await req.read_body(options.body_limit, options.body_time_limit);
  if (body.outcome == BodyOutcome::stopped || stopping.load()) co_return refusal(503, "stopping");
  if (body.outcome == BodyOutcome::timed_out) co_return refusal(408, "body_timeout");
  if (body.outcome != BodyOutcome::complete) co_return refusal(413, "too_large");

  const bool served = req.headers.first(kServeHeader).has_value();
  if (served && !options.serve_reader) co_return refusal(400, "unknown_operation");
  std::optional<ControlRequest> request = served ? options.serve_reader(body.body) : reader(body.body);
  if (!request) co_return refusal(400, "unknown_operation");
  if (request->scope_refusal) {
    co_return HttpResponse::json(200, reply_text(Error{*request->scope_refusal}));
  }
  // Changes run one at a time behind the operation lock: one that finds every change place taken
  // would only wait in that line, and is refused. Reads run side by side and a place frees soon:
  // a read waits for one, holding no general place meanwhile.
  std::optional<Place> change_place;
  std::optional<AsyncSemaphore::Permit> read_place;
  if (request->is_read) {
    general->release();
    read_place = co_await read_gate.acquire_within(options.read_wait);
    if (!read_place) co_return refusal(429, "busy_reads");
    if (stopping.load()) co_return refusal(503, "stopping");
  } else {
    change_place = try_take(changes_used, options.change_places);
    if (!change_place) co_return refusal(429, "busy_changes");
    general->release();
  }
  const auto started = std::chrono::steady_clock::now();
  auto measurements = std::make_shared<RequestMeasurements>();
  Result<json::Value> answer = Error{"Operation unavailable."};
  try {
    answer = co_await request->run(measurements);
  } catch (const std::exception&) {
    answer = Error{"Operation unavailable."};
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed >= options.slow_request) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::vector<EventField> fields;
    fields.emplace_back("operation", request->name);
    fields.emplace_back("class", request->is_read ? "read" : "change");
    fields.emplace_back("ms", static_cast<int64_t>(ms));
    double load = 0;
    if (::getloadavg(&load, 1) == 1 && std::isfinite(load) && load >= 0) {
      fields.emplace_back("load1_x100", static_cast<int64_t>(std::llround(load * 100)));
    }
    if (measurements->lock_measured.load()) {
      fields.emplace_back("lock_ms", saturated(measurements->lock_wait_us.load() / 1000));
    }
    if (uint64_t reads = measurements->vault_reads.load()) {
      fields.emplace_back("vault_reads", saturated(reads));
      fields.emplace_back("vault_ms", saturated(measurements->vault_time_us.load() / 1000));
    }
    for (auto& [name, step_ms] : measurements->steps()) fields.emplace_back(name, saturated(step_ms));
    log_event("control_slow", fields);
  }
  co_return HttpResponse::json(200, reply_text(std::move(answer)));
}

ControlServer::ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

ControlServer::~ControlServer() = default;

const std::string& ControlServer::address() const { return state_->address; }
uint16_t ControlServer::port() const { return state_->port; }
const std::string& ControlServer::descriptor_path() const { return state_->descriptor_path; }

Result<std::shared_ptr<ControlServer>> start_control_server(boost::asio::any_io_executor executor,
                                                            std::string data_dir, ControlReader reader,
                                                            ControlServerOptions options) {
  using State = ControlServer::State;
  auto state = std::make_shared<State>(options);
  state->reader = std::move(reader);
  // The handlers hold the state only while they run: the HTTP server, which the state owns,
  // holds the handlers. A request abandoned by the stop keeps the state until it ends.
  std::weak_ptr<State> weak = state;
  HttpRouter router;
  router.add("GET", kHelloPath, [weak](HttpRequest& req) -> Task<HttpResponse> {
    auto self = weak.lock();
    co_return self ? self->hello(req) : HttpResponse::none();
  });
  router.add("POST", kControlPath, [weak](HttpRequest& req) -> Task<HttpResponse> {
    auto self = weak.lock();
    if (!self) co_return HttpResponse::none();
    co_return co_await self->control(req);
  });
  HttpServerOptions http;
  http.header_timeout = options.header_read_limit;
  http.header_limit = kHeaderLimit;
  http.drain_time = kDrainTime;
  // Connections no authorized request has used are bounded by closing one with no request
  // begun, or a newcomer; all of them together by closing a newcomer at once.
  http.max_total_connections = options.max_connections;
  http.max_unmarked_connections = options.max_unproved_connections;
  HttpServer::BindFailure bind_failure;
  state->http = HttpServer::bind(executor, "127.0.0.1", 0, std::move(router), std::move(http), &bind_failure);
  if (!state->http) {
    return Error{bind_failure.address_unreadable ? control_start_message::kAddress : control_start_message::kListener};
  }
  state->port = state->http->port();
  state->address = control_address(state->port);
  auto token = new_control_token();
  if (!token.ok()) return Error{control_start_message::kMetadata};
  state->token = std::move(*token);
  Descriptor descriptor{1, state->address, state->token, static_cast<int64_t>(platform::current_process_id())};
  LW_RETURN_IF_ERROR(write_control_descriptor(data_dir, descriptor));
  state->descriptor_path =
      (data_dir.empty() || data_dir.back() != '/' ? data_dir + "/" : data_dir) + kControlFileName;
  state->http->start();
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(state)));
}

boost::asio::awaitable<bool> ControlServer::stop(std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  state->stopping.store(true);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool ended = co_await state->http->stop(std::max(left, std::chrono::milliseconds(0)));
  state->refusals.flush();
  co_return ended;
}

}  // namespace lanternwick
