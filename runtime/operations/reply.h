// The control channel's answer `Reply` ("status" "ok" with the operation's answer under "value",
// or "status" "error" with a sentence under "message"), its compact writer and its strict reader.
// Thread-safety: plain values and pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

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


}  // namespace lanternwick
