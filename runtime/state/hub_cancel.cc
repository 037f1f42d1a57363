#include "runtime/state/hub_cancel.h"

#include <atomic>

namespace lanternwick {

namespace hub_cancel_detail {
struct Core {
  AsyncGate sent;
  std::atomic<bool> receiver_alive{true};
};
}  // namespace hub_cancel_detail

HubCancelPair HubCancelPair::make() {
  auto core = std::make_shared<hub_cancel_detail::Core>();
  return HubCancelPair{HubCancelSender(core), HubCancelReceiver(core)};
}

HubCancelSender& HubCancelSender::operator=(HubCancelSender&& other) noexcept {
  if (this != &other) {
    if (core_) core_->sent.open();
    core_ = std::move(other.core_);
  }
  return *this;
}

HubCancelSender::~HubCancelSender() {
  if (core_) core_->sent.open();
}

bool HubCancelSender::receiver_waiting() const { return core_ && core_->receiver_alive.load(); }

bool HubCancelSender::send() {
  if (!core_) return false;
  const bool waiting = core_->receiver_alive.load();
  core_->sent.open();
  return waiting;
}

HubCancelReceiver& HubCancelReceiver::operator=(HubCancelReceiver&& other) noexcept {
  if (this != &other) {
    if (core_) core_->receiver_alive.store(false);
    core_ = std::move(other.core_);
  }
  return *this;
}

HubCancelReceiver::~HubCancelReceiver() {
  if (core_) core_->receiver_alive.store(false);
}

Task<void> HubCancelReceiver::wait() { co_await core_->sent.wait_open(); }

}  // namespace lanternwick
