// The program's version and what a client tells the person when the owner of the store is a
// different build that could not read its operation.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

// The version text of this build: reported in the hello answer, compared by clients.
inline constexpr char kLanternwickVersion[] = "0.7.173";

namespace version_message {
inline constexpr char kOwnerEarlier[] =
    "The running Lanternwick is an earlier version than this command and does not know it. "
    "Restart Lanternwick to finish its update (Restart to update in its menu, or quit and open "
    "it), then try again. No offline operation was attempted.";
inline constexpr char kClientEarlier[] =
    "This lanternwick command is an earlier version than the running Lanternwick. Use the "
    "command bundled with the app (Agents \u2192 Link lanternwick), then try again. No offline "
    "operation was attempted.";
inline constexpr char kNoVerdict[] = "Control request refused. No offline operation was attempted.";
}  // namespace version_message
// The word that goes with `kOwnerEarlier`: the caller may retry in a form the owner knows.
inline constexpr char kOwnerEarlierCode[] = "owner_earlier";

using VersionTriple = std::array<uint64_t, 3>;

// "major.minor.patch", each one or more ASCII digits fitting 64 bits; a "-..." or "+..." suffix
// is ignored. None for anything else.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// Which side is earlier, told to the person after the owner refused an operation (status 400).
// An owner that reported no version counts as earlier, and an earlier owner's error carries
// `kOwnerEarlierCode`. `own_version` is this build's by default.
Error version_mismatch_message(const std::optional<std::string>& owner_version,
                       std::string_view own_version = kLanternwickVersion);

}  // namespace lanternwick
