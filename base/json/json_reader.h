// The strict JSON reader: parses one complete JSON text into a `json::Value` tree, keeping member
// order, repeated keys and number kinds. It refuses a leading byte-order mark, trailing
// characters after the value, invalid UTF-8, and nesting deeper than the caller's limit. Its
// error messages are for developers and logs; record readers replace them with their own text.
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick::json {

struct ReadLimits {
  // The deepest nesting of arrays and objects accepted; the top-level value is depth 1.
  int max_depth = 128;
};

Result<Value> read_strict(std::string_view text, ReadLimits limits = {});

}  // namespace lanternwick::json
