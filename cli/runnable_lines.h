// The lines the tool prints after a sentence that names it by its bare name, such as "Turn it on
// with lanternwick handovers set on": a shell runs that name only when the tool is on PATH, which
// a copy run from where it was built or unpacked is not, and it reaches the default data folder
// only. The sentence stays whole; each command it names follows it on a line of its own, as this
// tool runs it on this data folder, to be pasted as it is. Commands that the sentence names for
// another machine or another account are left alone. The tool prints these lines only to a
// terminal. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lanternwick {

// Each command `message` names after a bare "lanternwick", in the order the message names them,
// with `tool` (the tool as the person types it: its path, and the data folder off the default
// one) in place of the bare name; one line each, each ending in a line feed. Empty when the
// message names none, or when `tool` is empty.
std::string runnable_lines(std::string_view message, std::string_view tool);

}  // namespace lanternwick
