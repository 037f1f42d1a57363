// The page's event listeners, as the shell that delivers page events keeps them: `listen` names an
// event and answers the new listener's id; `unlisten` names that id alone and removes it. The GTK
// shell answers the two commands through this registry, and so does the page host of the tests.
// Thread-safety: none; the shell's main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_call.h"
#include "base/json/json_value.h"

namespace lanternwick {

class PageListeners {
 public:
  // True for "listen" and "unlisten", the commands answered here rather than by the command table.
  static bool answers(std::string_view command);

  // Answers one of those commands with its page arguments.
  CommandAnswer call(std::string_view command, const json::Value& args);

  // The ids listening to `event`, in the order they were given out.
  std::vector<uint64_t> listening_to(std::string_view event) const;

 private:
  std::map<uint64_t, std::string> listeners_;
  uint64_t next_ = 1;
};

}  // namespace lanternwick
