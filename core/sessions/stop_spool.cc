#include "core/sessions/stop_spool.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr size_t kMaxEntries = 256;
constexpr uint64_t kReadLimit = 8192;
constexpr int64_t kKeptFor = 86'400;
constexpr int64_t kTemporaryAfter = 61;
constexpr char kTemporaryPrefix[] = ".private-";

std::optional<SpooledStop> parse_spooled(std::string_view text) {
  auto parsed = json::read_strict(text);
  if (!parsed.ok()) return std::nullopt;
  const json::Value* session = nullptr;
  const json::Value* directory = nullptr;
  const json::Value* billing = nullptr;
  const json::Value* at = nullptr;
  if (parsed->is_object()) {
    session = parsed->find("session");
    directory = parsed->find("directory");
    billing = parsed->find("billing");
    at = parsed->find("at");
  } else if (parsed->is_array() && parsed->items().size() == 4) {
    session = &parsed->items()[0];
    directory = &parsed->items()[1];
    billing = &parsed->items()[2];
    at = &parsed->items()[3];
  } else {
    return std::nullopt;
  }
  SpooledStop stop;
  if (session == nullptr || !session->is_string() || directory == nullptr || !directory->is_string() ||
      billing == nullptr || !billing->is_bool() || at == nullptr || !at->is_integer() || !at->get_i64(stop.at)) {
    return std::nullopt;
  }
  stop.session = session->as_string();
  stop.directory = directory->as_string();
  stop.billing = billing->as_bool();
  return stop;
}

}  // namespace

bool valid_spool_session(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Status spool_stop(const std::filesystem::path& data_folder, const std::string& session, const std::string& directory,
                  bool billing, int64_t now) {
  if (!valid_spool_session(session) || directory.empty() || directory.front() != '/') {
    return Error{spool_message::kNoAccount};
  }
  if (!is_valid_utf8(directory)) return Error{spool_message::kNotKept};
  const std::filesystem::path folder = data_folder / kStopSpoolFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Error{spool_message::kNotKept};
  const std::filesystem::path target = folder / (session + ".json");
  const bool exists = platform::link_status(target.string()).ok();
  if (!exists) {
    size_t count = 0;
    bool listed = true;
    std::filesystem::directory_iterator it(folder, error);
    for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) ++count;
    if (error) listed = false;
    if (listed && count >= kMaxEntries) return Error{spool_message::kNotKept};
  }
  const json::Value record = json::Value::object({{"session", json::Value::string(session)},
                                                  {"directory", json::Value::string(directory)},
                                                  {"billing", json::Value::boolean(billing)},
                                                  {"at", json::Value::signed_integer(now)}});
  if (!write_private_file(target.string(), json::write_value(record)).ok()) return Error{spool_message::kNotKept};
  return {};
}

std::vector<SpooledStop> list_stop_spool(const std::filesystem::path& data_folder, int64_t now) {
  std::vector<SpooledStop> listed;
  // A temporary file's time is the file system's, so its age is taken from the clock itself.
  const int64_t clock_now = system_clock().unix_now_secs();
  std::error_code error;
  std::filesystem::directory_iterator it(data_folder / kStopSpoolFolder, error);
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(kTemporaryPrefix)) {
      auto facts = platform::link_status(path.string());
      if (facts.ok() && clock_now - facts->modified_ns / 1'000'000'000 >= kTemporaryAfter) {
        (void)platform::remove_file(path.string());
      }
      continue;
    }
    std::optional<SpooledStop> stop;
    if (auto text = read_private_file(path.string(), kReadLimit); text.ok()) stop = parse_spooled(*text);
    if (!stop || stop->at <= now - kKeptFor) {  // a day old or more; the file's "at" may be any number
      (void)platform::remove_file(path.string());
      continue;
    }
    stop->file = path;
    listed.push_back(std::move(*stop));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const SpooledStop& a, const SpooledStop& b) { return a.at < b.at; });
  return listed;
}

}  // namespace lanternwick
