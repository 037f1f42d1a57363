// What another process holds and runs, read from /proc: tests that check which descriptors a
// started program inherited.
// Thread-safety: no state; any thread may call.
#pragma once

#include <map>
#include <string>

namespace lanternwick::testing {

// The descriptors process `pid` holds, each with what it names ("pipe:[…]", "socket:[…]", a path);
// empty when the process cannot be read.
std::map<int, std::string> open_descriptors(int pid);

// The arguments process `pid` runs with, joined by spaces; empty once it ended.
std::string process_command(int pid);

}  // namespace lanternwick::testing
