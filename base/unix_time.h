// Time stamps as text: whole Unix seconds written as RFC 3339 UTC ("2026-01-02T03:04:05Z"), the
// form of the event log and of every time another module writes as text.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lanternwick {

// YYYY-MM-DDTHH:MM:SSZ, 20 characters; none when the year falls outside 0000 to 9999.
std::optional<std::string> format_unix_time(int64_t unix_secs);

}  // namespace lanternwick
