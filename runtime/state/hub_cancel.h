// The one-shot cancel signal of a Kestrelmoor Hub browser sign-in. The sending end sits in the
// runtime state's `hub_sign_in_slot`; the receiving end is the sign-in's while it waits for the
// browser. The receiver completes when the signal is sent or its sending end goes away; the
// sender can tell whether a receiver still waits.
// Thread-safety: either end may be used from any thread; each end is owned by one holder.
#pragma once

#include <memory>

#include "async/async_sync.h"

namespace lanternwick {

namespace hub_cancel_detail {
struct Core;
}  // namespace hub_cancel_detail

class HubCancelSender {
 public:
  HubCancelSender(HubCancelSender&&) noexcept = default;
  HubCancelSender& operator=(HubCancelSender&& other) noexcept;
  // A sender that goes away completes its receiver, as a sent signal does.
  ~HubCancelSender();

  // True while the receiving end exists.
  bool receiver_waiting() const;
  // Sends the signal; true when a receiver still existed to get it.
  bool send();
  // Names the signal, so a holder can tell its own sender from another's.
  const void* id() const { return core_.get(); }

 private:
  friend struct HubCancelPair;
  explicit HubCancelSender(std::shared_ptr<hub_cancel_detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<hub_cancel_detail::Core> core_;
};

class HubCancelReceiver {
 public:
  HubCancelReceiver(HubCancelReceiver&&) noexcept = default;
  HubCancelReceiver& operator=(HubCancelReceiver&& other) noexcept;
  ~HubCancelReceiver();

  // Completes once the signal was sent or the sender went away; throws operation_aborted when the
  // task is cancelled first.
  Task<void> wait();

 private:
  friend struct HubCancelPair;
  explicit HubCancelReceiver(std::shared_ptr<hub_cancel_detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<hub_cancel_detail::Core> core_;
};

struct HubCancelPair {
  HubCancelSender sender;
  HubCancelReceiver receiver;
  static HubCancelPair make();
};

}  // namespace lanternwick
