// The person's admission hook: before dispatch starts a session or the parking sweep promotes
// one, the program named in "admission.json" of the data folder is asked whether the start may
// proceed now or must wait. The file is the person's; the application never writes it.
// Thread-safety: any thread; a decision blocks up to the hook's timeout (at most 30 seconds), so
// asynchronous callers run it through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

inline constexpr char kAdmissionFile[] = "admission.json";

// The hook "admission.json" names: its command (an absolute program first), how long it may run,
// and what a failed run means ("start" or "defer").
struct AdmissionHook {
  std::vector<std::string> command;
  uint64_t timeout_seconds = 10;
  std::string on_error = "start";
};

struct AdmissionDecision {
  enum class Kind { start, defer };
  Kind kind = Kind::start;
  uint32_t retry_after_seconds = 0;  // with defer: 0 to 3600
};

// None when no hook is in force (no file, or an unreadable or invalid one, logged as "admission"
// {"outcome":"unreadable"|"invalid"}). Lanes "protected" and "hotfix" start at once. The hook runs
// with "--lane", "--session", "--kind" and "--json" after its own arguments, in a process group of
// its own; at most 4096 bytes of its output are read, and at its timeout the group is killed (a
// helper it left holding the output included). A failed hook gives the file's "on_error".
// The hook of the file's text, or none when it is no valid one (unknown keys included).
std::optional<AdmissionHook> read_admission_hook(std::string_view bytes);

// The hook's answer ({"decision": "start"} or {"decision": "defer", "retry_after_seconds"}, white
// space after it allowed, at most 4096 bytes), or none when it is no valid one.
std::optional<AdmissionDecision> read_admission_answer(std::string_view output);

std::optional<AdmissionDecision> read_admission_decision(const std::filesystem::path& data_dir,
                                                         const std::string& lane, const std::string& session,
                                                         const std::string& kind);

}  // namespace lanternwick
