// The one sentence a person sees for a start refused for room: the disk below its floor, a
// group at its limit, or this computer at its limit.
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>

#include "base/json/json_value.h"

namespace lanternwick {

std::string capacity_refusal(const json::Value& refusal);
std::string disk_low_message(const json::Value& refusal);

}  // namespace lanternwick
