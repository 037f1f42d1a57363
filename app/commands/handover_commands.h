// The window's commands on accounts that come back to this computer and on the person's other
// machines: calling an account's sign-in back, the machines and the ssh targets this computer
// knows and another machine's state, handing an account over into a file the person picks in a
// save sheet (the account then counts as used elsewhere; a file that cannot be written leaves it
// here), and opening a hand-over file the person picks (its JSON content goes to the page
// unchecked; the receiving operation judges it) and receiving it. An optional text that is empty or only white
// space counts as none here.
// Thread-safety: the builders are pure; the file sheet runs on the shell's main thread and its
// file is read on the blocking pool.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kFilePickerUnavailable[] = "The file picker could not open. Try again.";
inline constexpr char kHandoverUnreadable[] = "This file could not be read.";
inline constexpr char kHandoverNotSaved[] =
    "The record could not be saved there, so the account stays on this computer.";
// The largest hand-over file read.
inline constexpr uint64_t kHandoverFileLimit = 65536;

std::span<const CommandRow> handover_command_rows();

// The save sheet's proposed name: the first 40 characters of `name`, each ASCII letter or digit
// kept and every other character "-", then ".lanternwick-handover.json".
std::string handover_file_name(std::string_view name);

// The JSON value a hand-over file holds: a regular file (links followed) of at most 65,536 bytes
// that is one JSON value and white space; else "This file could not be read.".
Result<json::Value> read_handover_file(const std::filesystem::path& path);

}  // namespace lanternwick
