// The local provider proxy's server: the loopback listener with its capability token, the routes,
// the same-user peer check on every connection, and the stop.
// - `start_proxy_server` loads the pay-per-token group's spend of the day, binds 127.0.0.1 (the
//   saved port when it frees within five tries, else one the system picks), keeps a well-formed
//   saved token or makes a new one, builds the upstream client and serves the request routes
//   (proxy/request_pipeline) until `stop_proxy_server`, which also waits up to a second for the
//   spend's background saves.
// - Every accepted connection is checked on the blocking pool: only a client socket owned by this
//   process's user is served; any other, or a failed check, is closed unanswered and counted in
//   the pending tallies (`PendingTallies::count_refused_foreign_user`).
// Loops: the server accepts on the runtime loop it was started from and serves each connection on
// one runtime loop (async/http/http_server). Thread-safety: a `ProxyHandle` may be shared and used
// from any thread; the first stop takes the server, later stops find nothing to do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "async/async_runtime.h"
#include "core/statistics/pending_tallies.h"
#include "proxy/proxy_cells.h"
#include "proxy/proxy_state.h"

namespace lanternwick {

class ProxyHandle {
 public:
  const std::string& token() const { return state_->token; }
  const std::string& agents_name() const { return state_->agents_name; }
  const std::string& address() const { return state_->address; }
  uint16_t port() const { return port_; }
  // True until the first stop.
  bool running() const;
  const std::shared_ptr<PendingTallies>& tallies() const { return state_->tallies; }
  const ProxyCells& cells() const { return state_->cells; }
  const std::shared_ptr<TokenSpendState>& token_spend() const { return state_->token_spend; }

  struct Inner;
  ProxyHandle(std::shared_ptr<const ProxyState> state, uint16_t port, std::shared_ptr<Inner> inner)
      : state_(std::move(state)), port_(port), inner_(std::move(inner)) {}

 private:
  friend Task<bool> stop_proxy_server(const ProxyHandle& handle, std::chrono::milliseconds timeout);
  std::shared_ptr<const ProxyState> state_;
  uint16_t port_;
  std::shared_ptr<Inner> inner_;
};

// The time a stop gets when the proxy is stopped to be started again.
inline constexpr std::chrono::milliseconds kProxyRestartStop{2'000};

// A saved token stays when it is 64 hexadecimal characters (either case); otherwise a new one of
// 64 lower-case digits is made from the system's random source.
Result<std::string> settle_proxy_token(const std::optional<std::string>& saved);

// Starts the proxy. Called from a task on a runtime loop, the server accepts there and spreads its
// connections over all the runtime's loops.
Task<Result<ProxyHandle>> start_proxy_server(ProxyConfig config);

// Stops accepting, lets open requests finish until `timeout`, then closes what is left. True when
// everything ended in time or the proxy was stopped already.
Task<bool> stop_proxy_server(const ProxyHandle& handle, std::chrono::milliseconds timeout);

}  // namespace lanternwick
