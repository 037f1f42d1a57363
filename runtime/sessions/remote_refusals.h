// What this computer remembers of the runs other machines turned down before their agent
// started: one refusal record per machine ("remote-refusals.json", counted until a success
// there), and one hold per board request, working folder and machine
// ("remote-request-holds.json", 120 s doubling on each repeat up to an hour, pruned a day after
// it ended, at most 500). The dispatch decides when to record and clear; it passes "now" in.
// Unreadable files read as empty and failed writes are dropped: nothing here reports an error.
// Thread-safety: any thread; the four changing calls share one process-wide lock from their read
// to their write, so no change within the process is lost. Blocking file work: call through the
// blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

inline constexpr char kRemoteRefusalsFile[] = "remote-refusals.json";
inline constexpr char kRemoteRequestHoldsFile[] = "remote-request-holds.json";
inline constexpr size_t kRequestHoldCap = 500;

struct RefusalEntry {
  uint32_t count = 0;
  int64_t first = 0;
  int64_t last = 0;
  std::string reason = "target_refused";
  std::optional<std::string> detail;
  std::optional<std::string> kind;
  friend bool operator==(const RefusalEntry&, const RefusalEntry&) = default;
};

struct RequestHold {
  std::string request;
  std::string folder;
  std::string machine;
  uint32_t count = 0;
  int64_t last = 0;
  int64_t until = 0;
  std::string kind;
  std::optional<std::string> detail;
  friend bool operator==(const RequestHold&, const RequestHold&) = default;
};

// The other machine's sentence trimmed, control characters made spaces, at most 300 bytes of
// whole characters.
std::string refusal_detail(std::string_view sentence);

std::map<std::string, RefusalEntry> remote_refusals_file(const std::filesystem::path& data_dir);
void write_remote_refusals(const std::filesystem::path& data_dir, const std::map<std::string, RefusalEntry>& map);
void record_remote_refusal(const std::filesystem::path& data_dir, const std::string& machine,
                           const std::optional<std::string>& sentence, int64_t now);
void forget_remote_refusal(const std::filesystem::path& data_dir, const std::string& machine);

std::vector<RequestHold> remote_request_holds(const std::filesystem::path& data_dir);
// The hold of (request, folder, machine) while it lasts (its "until" after `now`).
std::optional<RequestHold> check_remote_request_hold(const std::filesystem::path& data_dir, const std::string& machine,
                                                     const std::string& request, const std::string& folder,
                                                     int64_t now);
void write_request_holds(const std::filesystem::path& data_dir, const std::vector<RequestHold>& holds);
// Records or renews the hold of (request, folder, machine) and gives it.
RequestHold remote_refusal_check(const std::filesystem::path& data_dir, const std::string& machine,
                                 const std::string& request, const std::string& folder,
                                 const std::optional<std::string>& sentence, int64_t now);
void clear_request_hold(const std::filesystem::path& data_dir, const std::string& machine, const std::string& request,
                        const std::string& folder);

}  // namespace lanternwick
