// The pass's housekeeping, through the bridge: first the activity digest's roll (the event log's
// closed hours written to the digest files, core/log/digest_roll.h), then the pruning of old
// launch records, dispatch homes and archived run homes, at most once an hour from the pass's own
// time; the purge of sign-in secrets from agent home settings (at most every five minutes, until a
// look finds no home in use, logged "home_credentials_purged"); the overflow look on its own
// thread "overflow-look" while overflow machines are named (one at a time in the process); then
// the dispatched runs' deadlines, ends and repeated stops; last the stops spooled while no service ran, each registered
// as the agent's stop hook would have (its file removed unless the recovery records could not be
// read).
// Thread-safety: runs on the pass's task; both steps block on the file system in their bridged
// calls.
#pragma once

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

Task<bool> run_housekeeping(PassContext& pass);

}  // namespace lanternwick
