// Small routines the control server's and client's request handlers call while reading a
// request: header values as text and constant-time secret comparison.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace lanternwick {

// The value when every byte is visible ASCII (0x20 to 0x7E) or a tab; otherwise nothing.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);

// True only when `value` is present, as long as `expected` and equal in every byte; equal-length
// texts are compared over their full length, whatever byte differs.
bool secret_equals(std::optional<std::string_view> value, std::string_view expected);

}  // namespace lanternwick
