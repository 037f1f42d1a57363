// TOML text of Codex's "config.toml": parsing it without letting the parser's exception escape,
// and writing one string value the way the TOML writer does. Every file of the tree takes the TOML
// library through this header.
// Thread-safety: pure functions; any thread.
#pragma once

namespace lanternwick {
// Throws the library's parse_error. The parser checks some of its own expectations with
// TOML_ASSERT, and one of them fails on malformed text that it refuses a step later anyway: a
// table header whose key starts with a character no key starts with ("[=]", "[.profiles]"). Here
// such a failed check refuses the text instead of ending the process. Builds with NDEBUG skip
// the checks, as the library does. Every file that uses the library sees this same definition.
[[noreturn]] void toml_check_failed();
}  // namespace lanternwick
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::lanternwick::toml_check_failed())
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The document's table, or none when the text is not TOML.
std::optional<toml::table> parse_toml(std::string_view text);

// The text as a TOML basic string, quoted and escaped.
std::string toml_string_literal(std::string_view text);

}  // namespace lanternwick
