// The hook script templates, one per shell, and the shared POSIX transition that the zsh and bash
// templates take in place of "@CORE@". The renderer fills "@CLI@" and "@DATA@" with quoted paths.
// Thread-safety: constant text.
#pragma once

#include <string_view>

namespace lanternwick::hook_templates {

// The transition both zsh and bash run: the functions _lanternwick_var, _lanternwick_parse,
// _lanternwick_inherit and _lanternwick_apply, written for bash 3.2 and zsh alike.
extern const std::string_view kPosixCore;

extern const std::string_view kZsh;
extern const std::string_view kBash;
extern const std::string_view kFish;
extern const std::string_view kPowerShell;

}  // namespace lanternwick::hook_templates
