#include "core/sessions/hosted_sessions.h"

#include <system_error>
#include <utility>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/process_listing.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRecordLimit = 4096;
constexpr int64_t kLargestPid = 2147483647;

fs::path sessions_folder(const fs::path& data_folder) { return data_folder / "sessions"; }

// The parsed record at `file`, or none.
std::optional<json::Value> read_record(const fs::path& file) {
  Result<std::string> bytes = read_private_file(file.string(), kRecordLimit);
  if (!bytes.ok()) return std::nullopt;
  Result<json::Value> record = json::read_strict(bytes.value());
  if (!record.ok() || !record.value().is_object()) return std::nullopt;
  return std::move(record).value();
}

// The record's "pid" when it is an integer in range whose process exists.
std::optional<int32_t> live_pid(const json::Value& record) {
  const json::Value* pid = record.find("pid");
  int64_t value = 0;
  if (!pid || !pid->is_integer() || !pid->get_i64(value) || value < 1 || value > kLargestPid) return std::nullopt;
  if (platform::probe_process(static_cast<int32_t>(value)) != platform::ProbeOutcome::exists) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

std::optional<SessionRecordView> read_session_record(const fs::path& data_folder, std::string_view launch_id) {
  if (!valid_short_id(launch_id)) return std::nullopt;
  std::optional<json::Value> record = read_record(sessions_folder(data_folder) / (std::string(launch_id) + ".json"));
  if (!record || !live_pid(*record)) return std::nullopt;
  SessionRecordView view;
  if (const json::Value* viewers = record->find("viewers")) view.viewers = *viewers;
  return view;
}

std::vector<HostedSession> list_hosted_sessions(const fs::path& data_folder) {
  std::vector<HostedSession> hosts;
  std::error_code ec;
  fs::directory_iterator entries(sessions_folder(data_folder), ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!valid_short_id(id)) continue;
    platform::OsResult<platform::FileStatus> status = platform::link_status(entries->path().string());
    if (status.ok() && machine_boot_time() && status->modified_ns / 1'000'000'000 < *machine_boot_time()) continue;
    std::optional<json::Value> record = read_record(entries->path());
    if (!record) continue;
    if (std::optional<int32_t> pid = live_pid(*record)) hosts.push_back(HostedSession{id, *pid});
  }
  if (ec) return {};  // a listing that failed part way tells nothing
  return hosts;
}

SessionsListing::SessionsListing(const fs::path& data_folder) : FolderListing(sessions_folder(data_folder)) {}

bool FolderListing::holds(const std::string& name) {
  if (!listed_) {
    listed_ = true;
    std::error_code ec;
    fs::directory_iterator entries(folder_, ec);
    if (!ec) {
      names_.emplace();
      for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        names_->insert(entries->path().filename().string());
      }
      if (ec) names_.reset();
    }
  }
  return !names_ || names_->contains(name);
}

}  // namespace lanternwick
