// The start of OpenSSL for a program of this tree: called first thing in main, before any other
// call into the library.
// Thread-safety: call once, on the main thread, before other threads start.
#pragma once

namespace lanternwick {

// Starts OpenSSL without its clean-up at the process's exit. Threads that used the library (the
// blocking pool's, a detached watcher) may still be ending while the process exits; a clean-up
// that ran first would delete the thread keys under which their per-thread state is freed, so that
// state would be lost, or a thread still in the library would meet freed state. The system takes
// the memory back at exit anyway.
void start_crypto_library();

}  // namespace lanternwick
