// The JSON form of `Operation`: the strict reader of a request text (object or array form, tag
// first, last or anywhere), the reader of an operation nested in a value already read, and the
// compact writer whose text always reads back to an equal operation (a non-finite amount comes
// back absent, the for_offer flag of `continue` comes back false). Also the hidden-name check.
// The reader's messages are for developers: callers act on success or failure only.
// Thread-safety: pure functions, callable from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

// Reads one operation from the whole of `text`, in the order it is written: the tag where it
// stands, then the variant's fields, then trailing characters, which are refused. The faults of
// the text itself (the JSON, the tag, a 128th level, what follows) end with " at line L column
// C"; those of the variant's fields carry no position.
Result<Operation> parse_operation(std::string_view text);

// Reads an operation from a value already read (the `inner` of a wrapper); here the tag may
// also be the variant's declaration index.
Result<Operation> deserialize_operation(const json::Value& value);

// Appends the operation's compact text to `out`. Fails only on a path (or other text) that is not
// valid UTF-8; `out` then holds an unfinished text that the caller discards.
Status write_operation_json(const Operation& operation, std::string& out);

// The operation's compact text, or the writing error.
Result<std::string> operation_to_json(const Operation& operation);

inline constexpr std::string_view kHiddenNameMarker = "[isolated ";
inline constexpr std::string_view kHiddenNameRefusal =
    "A hidden name cannot be saved. Run it again with --reveal-isolated.";

// The refusal message when the operation's written text carries the hidden-name marker, else
// none. An operation that cannot be written passes.
std::optional<std::string> check_isolation_reveal(const Operation& operation);

}  // namespace lanternwick
