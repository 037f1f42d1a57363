// The page's message as the shell receives it: a JSON object that names the command in "command"
// and carries its arguments in "args" (an empty object when absent). The GTK shell and the page
// host of the tests read every page call through this, before the listeners or the command table.
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kPageCallUnnamed[] = "A page call names its command.";

struct PageCall {
  std::string command;
  json::Value args;
};

// The call of the message's text, or `kPageCallUnnamed` when it is no JSON object with a text in
// "command".
Result<PageCall> read_page_call(std::string_view text);

}  // namespace lanternwick
