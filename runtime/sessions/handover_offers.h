// Offering a prepared session as a hand-over: the continuation ran in place and answered with its
// session script; the offer records it in the hand-over folder, where a console may take it (or
// the monitor's pass opens it in a Terminal window), and links the launch records to it. When the
// offer cannot be written the session is not lost: it opens at once in a Terminal window, as long
// as the offer has not lapsed and the computer has room for one more session.
// Thread-safety: any thread outside the event loops; blocks on files, the capacity check and the
// terminal opener, so callers on the asynchronous runtime run it through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/sessions/handover_records.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace offer_message {
inline constexpr char kNoScript[] = "Offered, but the session script is missing.";
inline constexpr char kExpired[] = "The hand-over offer expired before it could be opened.";
inline constexpr char kAtCapacity[] =
    "At capacity: this computer runs as many coding sessions as its limit allows. The start waits until one ends.";
}  // namespace offer_message

struct HandoverRequest {
  std::filesystem::path data_dir;
  std::optional<Snapshot> snapshot;  // none when the store could not be read
  std::string workflow;
  std::string account;  // the continuation's account or agent
  std::string folder;
  json::Value answer;  // the continuation's answer: "script", "offeredUntil", "keySlot", "launch_id"
  int64_t created_at = 0;
  std::optional<std::string> scoped_launch_id;  // the operation's launch, when its scope holds one
};

// The offer as recorded (or as opened in a Terminal window when it could not be written); the
// texts of `offer_message` or "Offered <workflow>: <why>" when the window could not be opened.
Result<HandoverOffer> offer_handover(const HandoverRequest& request, const Clock& clock,
                                     const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
