// The account hand-over record "lanternwick-handover/1": which subscription sign-in moved to
// another of the person's computers, where it belonged here and where it works now, signed with
// this computer's settings signing key. It never carries a credential. This module holds the
// record, its unsigned bytes (what the signature covers, members in declaration order), its
// record value (members sorted by name) and the strict reader that takes either the record or a
// whole `hand_over` answer holding it under "record".
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/accounts/settings_signer.h"
#include "core/records/account_records.h"

namespace lanternwick {

inline constexpr char kHandoverFormat[] = "lanternwick-handover/1";
inline constexpr char kNotAHandover[] = "This is not a Lanternwick hand-over file (lanternwick-handover/1).";

// One group of the giving computer.
struct GroupRef {
  std::string pool;
  std::string name;
  friend bool operator==(const GroupRef&, const GroupRef&) = default;
};

struct Handover {
  std::string format = kHandoverFormat;
  Provider provider = Provider::claude;
  std::string label;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
  std::optional<std::string> organization_id;
  std::vector<GroupRef> groups;
  std::vector<std::string> organizations;
  std::string to;
  int64_t at = 0;
  std::optional<Signature> signature;
};

// The compact bytes the signature covers: every member but the signature, in declaration order,
// absent members and empty lists left out.
std::string handover_signed_bytes(const Handover& record);

// The record value: the same members plus the signature, sorted by name.
json::Value handover_to_json(const Handover& record);

// The record, or kNotAHandover for anything else (the detail is not told).
Result<Handover> read_handover_document(const json::Value& value);

// The identity a sign-in must have to be the one handed over.
ExternalIdentity copy_handover_fields(const Handover& record);

}  // namespace lanternwick
