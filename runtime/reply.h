// The control channel's answer `Reply` ("status" "ok" with the operation's answer under "value",
// or "status" "error" with a sentence under "message"), its compact writer and its strict reader,
// and the strict reader of the control descriptor "control.json".
// Thread-safety: plain values and pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"
#include "runtime/control_file.h"

namespace lanternwick {

struct Reply {
  bool ok = true;
  json::Value value;    // when ok: the operation's answer
  std::string message;  // when not ok: the sentence for the person

  static Reply answer(json::Value value) { return Reply{true, std::move(value), {}}; }
  static Reply failure(std::string message) { return Reply{false, {}, std::move(message)}; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// {"status":"ok","value":...} or {"status":"error","message":"..."}: the tag first, compact, the
// value as held.
std::string write_reply(const Reply& reply);

// Reads a reply: an object whose "status" (anywhere among its members) is "ok", beside exactly
// "value", or "error", beside exactly "message". Anything else is refused.
Result<Reply> read_reply(std::string_view text);

// Reads "control.json" strictly: "protocol" (0 to 255), "address" (an IP address, a colon and a
// port), "token" (a string) and "pid" (0 to 4294967295, or null or left out); object or array
// form; no other or repeated key; nothing after the value. Whether the descriptor is acceptable
// (protocol 1, 127.0.0.1, the token's form) is for `accept_descriptor` to judge.
Result<ControlDescriptor> read_control_descriptor(std::string_view text);

}  // namespace lanternwick
