// The window's commands on accounts that come back to this computer and on the person's other
// machines: calling an account's sign-in back, the machines and the ssh targets this computer
// knows, and opening a hand-over file the person picks (its JSON content goes to the page
// unchecked; the receiving operation judges it). An optional text that is empty or only white
// space counts as none here.
// Thread-safety: the builders are pure; the file sheet runs on the shell's main thread and its
// file is read on the blocking pool.
#pragma once

#include <filesystem>
#include <span>

#include "app/commands/command_table.h"

namespace lanternwick {

inline constexpr char kFilePickerUnavailable[] = "The file picker could not open. Try again.";
inline constexpr char kHandoverUnreadable[] = "This file could not be read.";
// The largest hand-over file read.
inline constexpr uint64_t kHandoverFileLimit = 65536;

std::span<const CommandRow> handover_command_rows();

// The JSON value a hand-over file holds: a regular file (links followed) of at most 65,536 bytes
// that is one JSON value and white space; else "This file could not be read.".
Result<json::Value> read_handover_file(const std::filesystem::path& path);

}  // namespace lanternwick
