#include "async/shutdown_signals.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <vector>

namespace lanternwick {

namespace asio = boost::asio;

struct ShutdownSignals::Listeners {
  // One set per signal, in registration order: the terminate listener first.
  std::vector<std::unique_ptr<asio::signal_set>> sets;
};

ShutdownSignals::ShutdownSignals(std::unique_ptr<Listeners> listeners)
    : listeners_(std::move(listeners)) {}
ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;
ShutdownSignals& ShutdownSignals::operator=(ShutdownSignals&&) noexcept = default;
ShutdownSignals::~ShutdownSignals() = default;

Result<ShutdownSignals> listen_signals(const IoExecutor& executor, std::initializer_list<int> numbers) {
  auto listeners = std::make_unique<ShutdownSignals::Listeners>();
  for (int number : numbers) {
    auto set = std::make_unique<asio::signal_set>(executor);
    boost::system::error_code ec;
    set->add(number, ec);
    // Dropping `listeners` on this path unregisters every listener added so far.
    if (ec) return Error{"Shutdown signal unavailable."};
    listeners->sets.push_back(std::move(set));
  }
  return ShutdownSignals(std::move(listeners));
}

Result<ShutdownSignals> listen_shutdown_signals(const IoExecutor& executor) {
  return listen_signals(executor, {SIGTERM, SIGINT});
}

Task<std::string> ShutdownSignals::next() {
  using namespace asio::experimental::awaitable_operators;
  auto& sets = listeners_->sets;
  auto fired = co_await (sets.at(0)->async_wait(asio::use_awaitable) ||
                         sets.at(1)->async_wait(asio::use_awaitable));
  co_return fired.index() == 0 ? "sigterm" : "sigint";
}

}  // namespace lanternwick
