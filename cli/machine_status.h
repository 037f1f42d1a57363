// This computer's state as another of the person's machines reads it over ssh with
// `lanternwick --json remote-status`.
#pragma once

#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// The answer, its keys in byte order: "accounts" (the store's account list, required), "at_risk"
// and "short" (this computer's groups at risk and short of accounts, from the coverage the
// monitor keeps), "health" (the health summary with the capacity in use) and "sessions" (the
// sessions list with its counts). A part other than the accounts that cannot be read is null.
Result<json::Value> machine_status_answer(const std::filesystem::path& dir);

}  // namespace lanternwick
