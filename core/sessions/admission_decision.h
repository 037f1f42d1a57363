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

namespace lanternwick {

inline constexpr char kAdmissionFile[] = "admission.json";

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
std::optional<AdmissionDecision> read_admission_decision(const std::filesystem::path& data_dir,
                                                         const std::string& lane, const std::string& session,
                                                         const std::string& kind);

}  // namespace lanternwick
