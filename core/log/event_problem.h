// Which events are problems. The event log counts an event as a problem, per day, under the
// (name, code) pair this test gives, and takes its outcome as failed.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log/event_field.h"

namespace lanternwick {

struct EventProblem {
  std::string name;
  std::string code;
  friend bool operator==(const EventProblem&, const EventProblem&) = default;
};

// The problem an event stands for, or none. Names that are always problems take the first text
// field's value as the code ("logged" without one); other events are problems only when a text
// field holds one of the failure words, the first such field in the caller's order giving the
// code. Both name and code must be well-formed event words.
std::optional<EventProblem> runtime_event_kind_name(std::string_view event, std::span<const EventField> fields);

// 1 to 48 bytes, a lower-case ASCII letter first, then lower-case letters, digits and underscores.
bool is_event_word(std::string_view text);

}  // namespace lanternwick
