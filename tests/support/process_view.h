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

// Waits until process `pid`, just started, runs the program file named `program` and its start is
// laid out: its environment reads the way it was given (it shows a moment after the program's
// path does). False when the process is gone first.
bool wait_until_running(int pid, const std::string& program);

// The arguments process `pid` runs with, joined by spaces; empty once it ended.
std::string process_command(int pid);

// The processes this one started that still run (an ended one not yet reaped counts as ended),
// each with the name /proc gives its program.
std::map<int, std::string> running_children();

// Ends every other process whose command line names `folder` (a session host started with a test's
// data folder, a stand-in agent copied into it): asked with SIGTERM, killed after a few seconds.
// Such processes are meant to outlive the window or tool that started them, so nothing else ends
// them once their test is over.
void end_processes_naming(const std::string& folder);

}  // namespace lanternwick::testing
