// Names the coding agent or kit behind a proxy request from its "user-agent" header, so requests
// and tokens can be counted per client. A pure table lookup.
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The first client whose mark occurs in the value (ASCII case ignored), else "other". An absent
// value, or one holding a byte other than visible ASCII or a tab, is "other".
std::string client_from_user_agent(std::optional<std::string_view> user_agent);

}  // namespace lanternwick
