// What the tool says of a switched-off group, which serves no request: why, and the lines that
// turn it on, the pay-per-token group's daily spending ceiling first when none guards it yet.
// Called from the tool's main thread; it asks the owner (or the store here) for the groups and
// the ceilings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lanternwick {

// The switched-off group `pool` serves no request, and the steps that turn it on; `then` follows
// the last step before the sentence's full stop (such as " and connect again").
std::string switched_off_text(const std::filesystem::path& dir, const std::string& pool, bool tokens,
                              std::string_view then = "");

// `switched_off_text` when the group `pool` is switched off; empty when it is on, is not found, or
// the groups cannot be read.
std::string switched_off_note(const std::filesystem::path& dir, const std::string& pool);

}  // namespace lanternwick
