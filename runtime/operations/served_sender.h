// The sender another machine proved through this computer's restricted ssh entry. Only the entry
// ("ssh-serve", or the owner it hands a served command to) puts one into an operation's
// `TaskContext`, and only after the sender's proof held (`verify_serve_proof`); the seat
// operations believe nothing else. An operation whose body itself says "served": true is refused.
// Thread-safety: a plain value, shared read-only through the context.
#pragma once

#include <string>

namespace lanternwick {

struct ServedSender {
  std::string sender_key;  // the entry's key, whose signature the proof carried
  std::string pool;        // the one group the entry serves
};

inline constexpr char kRestrictedEntryOnly[] =
    "Only the machine that delegated a seat does this, through this computer's restricted entry (lanternwick "
    "ssh-serve).";

}  // namespace lanternwick
