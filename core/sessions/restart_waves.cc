#include "core/sessions/restart_waves.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/digest.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kRecordLimit = 1'048'576;
constexpr size_t kKeptWaves = 200;
constexpr int64_t kKeptSecs = 2'592'000;
constexpr std::array<std::string_view, 11> kEntryKeys = {"session", "pid",    "config", "cwd",      "launch_id", "in_place",
                                                         "caller",  "state",  "reason", "ended_at", "back_at"};

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value time_or_null(const std::optional<int64_t>& at) {
  return at ? json::Value::signed_integer(*at) : json::Value();
}

// An entry's values in record order; null for a missing one.
struct Fields {
  std::array<const json::Value*, kEntryKeys.size()> values{};
};

// None for an array of other than the entry's values, a value that is neither object nor array,
// or a key given twice.
std::optional<Fields> entry_fields(const json::Value& entry) {
  Fields fields;
  if (entry.is_array()) {
    if (entry.items().size() != kEntryKeys.size()) return std::nullopt;
    for (size_t i = 0; i < kEntryKeys.size(); ++i) fields.values[i] = &entry.items()[i];
    return fields;
  }
  if (!entry.is_object() || json::has_repeated_key(entry)) return std::nullopt;
  for (size_t i = 0; i < kEntryKeys.size(); ++i) fields.values[i] = entry.find(kEntryKeys[i]);
  return fields;
}

bool read_text(const json::Value* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->as_string();
  return true;
}

bool read_bool(const json::Value* value, bool& out) {
  if (value == nullptr || !value->is_bool()) return false;
  out = value->as_bool();
  return true;
}

// Missing and null read as absent; any other kind than the wanted one fails.
bool read_optional_text(const json::Value* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

bool read_optional_time(const json::Value* value, std::optional<int64_t>& out) {
  if (value == nullptr || value->is_null()) return true;
  int64_t number = 0;
  if (!value->is_integer() || !value->get_i64(number)) return false;
  out = number;
  return true;
}

json::Value entry_json(const WaveEntry& e) {
  return json::Value::object({{"session", json::Value::string(e.session)},
                              {"pid", json::Value::unsigned_integer(e.pid)},
                              {"config", json::Value::string(e.config)},
                              {"cwd", json::Value::string(e.cwd)},
                              {"launch_id", text_or_null(e.launch_id)},
                              {"in_place", json::Value::boolean(e.in_place)},
                              {"caller", json::Value::boolean(e.caller)},
                              {"state", json::Value::string(e.state)},
                              {"reason", text_or_null(e.reason)},
                              {"ended_at", time_or_null(e.ended_at)},
                              {"back_at", time_or_null(e.back_at)}});
}

bool all_texts_utf8(const RestartWave& wave) {
  std::vector<std::string_view> texts = {wave.id, wave.reason, wave.digest};
  if (wave.caller) texts.push_back(*wave.caller);
  for (const WaveEntry& e : wave.sessions) {
    texts.insert(texts.end(), {e.session, e.config, e.cwd, e.state});
    if (e.launch_id) texts.push_back(*e.launch_id);
    if (e.reason) texts.push_back(*e.reason);
  }
  for (const WaveSkip& s : wave.skipped) texts.insert(texts.end(), {s.session, s.cwd, s.reason});
  return std::all_of(texts.begin(), texts.end(), [](std::string_view text) { return is_valid_utf8(text); });
}

}  // namespace

std::optional<UniqueFd> lock_waves(const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / "restarts";
  // The folder holds resume scripts: private like the rest of the data folder.
  if (!ensure_private_dir(folder.string()).ok()) return std::nullopt;
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file((folder / "waves.lock").string(), options);
  if (!fd.ok()) return std::nullopt;
  (void)platform::change_descriptor_mode(fd->get(), 0600);
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return std::nullopt;
  return std::move(*fd);
}

std::string sanitize_session_id(std::string_view session_id) {
  std::string kept;
  for (char c : session_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  if (kept.size() != session_id.size()) kept += "-" + sha256_hex(session_id).substr(0, 8);
  return kept;
}

std::filesystem::path resume_script_path(const std::filesystem::path& data_folder, const std::string& id,
                                         std::string_view session_id) {
  return data_folder / "restarts" / id / sanitize_session_id(session_id) / "resume.command";
}

std::filesystem::path in_place_script_path(const std::filesystem::path& data_folder, const std::string& id,
                                           std::string_view session_id) {
  return data_folder / "restarts" / (id + "-" + sanitize_session_id(session_id) + ".command");
}

void remove_wave_session_files(const std::filesystem::path& data_folder, const std::string& id,
                               std::string_view session_id) {
  std::error_code ignored;
  std::filesystem::remove(in_place_script_path(data_folder, id, session_id), ignored);
  // remove_all takes a link in the folder's place away as a link.
  std::filesystem::remove_all(data_folder / "restarts" / id / sanitize_session_id(session_id), ignored);
}

std::optional<RestartWave> restart_wave_status(const std::filesystem::path& data_folder, const std::string& id) {
  if (!valid_short_id(id)) return std::nullopt;
  std::optional<RestartWave> wave = read_restart_wave(restart_wave_path(data_folder, id));
  // A record that names another wave than its file is damaged: its id would name other files.
  if (!wave || wave->id != id) return std::nullopt;
  return wave;
}

std::vector<RestartWave> restart_records(const std::filesystem::path& data_folder, int64_t now) {
  std::vector<RestartWave> waves;
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_folder / "restarts", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = utf8_lossy(it->path().filename().string());
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::optional<RestartWave> wave = restart_wave_status(data_folder, name.substr(0, name.size() - 5));
    if (wave) waves.push_back(std::move(*wave));
  }
  std::sort(waves.begin(), waves.end(), [](const RestartWave& a, const RestartWave& b) {
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  });
  std::vector<RestartWave> kept;
  for (size_t i = 0; i < waves.size(); ++i) {
    const RestartWave& wave = waves[i];
    // Compared as a time, not as an age: a record may hold any "at", whose age overflows.
    if (i < kKeptWaves && wave.at >= now - kKeptSecs) {
      kept.push_back(wave);
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(restart_wave_path(data_folder, wave.id), ignored);
    for (const WaveEntry& entry : wave.sessions) remove_wave_session_files(data_folder, wave.id, entry.session);
    std::filesystem::remove_all(data_folder / "restarts" / wave.id, ignored);
  }
  return kept;
}

std::filesystem::path restart_wave_path(const std::filesystem::path& data_folder, const std::string& id) {
  return data_folder / "restarts" / (id + ".json");
}

Status restart_wave_record(const std::filesystem::path& data_folder, const RestartWave& wave) {
  if (!valid_short_id(wave.id) || !all_texts_utf8(wave)) return Error{wave_message::kNotSaved, "invalid"};
  json::Value::Items entries;
  for (const WaveEntry& entry : wave.sessions) entries.push_back(entry_json(entry));
  json::Value::Items skipped;
  for (const WaveSkip& skip : wave.skipped) {
    skipped.push_back(json::Value::object({{"session", json::Value::string(skip.session)},
                                           {"cwd", json::Value::string(skip.cwd)},
                                           {"reason", json::Value::string(skip.reason)}}));
  }
  const json::Value record = json::Value::object({{"id", json::Value::string(wave.id)},
                                                  {"reason", json::Value::string(wave.reason)},
                                                  {"at", json::Value::signed_integer(wave.at)},
                                                  {"digest", json::Value::string(wave.digest)},
                                                  {"caller", text_or_null(wave.caller)},
                                                  {"sessions", json::Value::array(std::move(entries))},
                                                  {"skipped", json::Value::array(std::move(skipped))},
                                                  {"done_at", time_or_null(wave.done_at)}});
  if (!write_private_file(restart_wave_path(data_folder, wave.id).string(), json::write_value(record)).ok()) {
    return Error{wave_message::kNotSaved, "write_failed"};
  }
  return {};
}

std::optional<std::vector<WaveEntry>> restart_wave_entries(const json::Value& sessions) {
  if (!sessions.is_array()) return std::nullopt;
  std::vector<WaveEntry> entries;
  for (const json::Value& item : sessions.items()) {
    const std::optional<Fields> fields = entry_fields(item);
    if (!fields) return std::nullopt;
    const auto& v = fields->values;
    WaveEntry e;
    uint64_t pid = 0;
    if (v[1] == nullptr || !v[1]->is_integer() || !v[1]->get_u64(pid) || pid > 0xffffffffULL) return std::nullopt;
    e.pid = static_cast<uint32_t>(pid);
    if (!read_text(v[0], e.session) || !read_text(v[2], e.config) || !read_text(v[3], e.cwd) ||
        !read_optional_text(v[4], e.launch_id) || !read_bool(v[5], e.in_place) || !read_bool(v[6], e.caller) ||
        !read_text(v[7], e.state) || !read_optional_text(v[8], e.reason) || !read_optional_time(v[9], e.ended_at) ||
        !read_optional_time(v[10], e.back_at)) {
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

// The passed-over sessions of a record's "skipped": objects (unknown keys passed over, one of the
// three texts given twice refused); anything else fails the whole list.
std::optional<std::vector<WaveSkip>> restart_wave_skipped(const json::Value& skipped) {
  if (!skipped.is_array()) return std::nullopt;
  std::vector<WaveSkip> list;
  for (const json::Value& item : skipped.items()) {
    if (!item.is_object()) return std::nullopt;
    std::array<const json::Value*, 3> texts{};
    // Only the three texts may not repeat; any other member is dropped however often it comes.
    constexpr std::array<std::string_view, 3> kKeys = {"session", "cwd", "reason"};
    for (const json::Member& m : item.members()) {
      for (size_t i = 0; i < kKeys.size(); ++i) {
        if (m.key != kKeys[i]) continue;
        if (texts[i] != nullptr) return std::nullopt;
        texts[i] = &m.value;
      }
    }
    WaveSkip skip;
    if (!read_text(texts[0], skip.session) || !read_text(texts[1], skip.cwd) || !read_text(texts[2], skip.reason)) {
      return std::nullopt;
    }
    list.push_back(std::move(skip));
  }
  return list;
}

}  // namespace

std::optional<RestartWave> read_restart_wave(const std::filesystem::path& path) {
  auto text = read_private_file(path.string(), kRecordLimit);
  if (!text.ok()) return std::nullopt;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return std::nullopt;
  const json::Value& record = *value;
  RestartWave wave;
  int64_t at = 0;
  const json::Value* at_value = record.find("at");
  if (!read_text(record.find("id"), wave.id) || !read_text(record.find("reason"), wave.reason) ||
      at_value == nullptr || !at_value->is_integer() || !at_value->get_i64(at) ||
      !read_text(record.find("digest"), wave.digest) || !read_optional_text(record.find("caller"), wave.caller) ||
      !read_optional_time(record.find("done_at"), wave.done_at)) {
    return std::nullopt;
  }
  wave.at = at;
  const json::Value* sessions = record.find("sessions");
  std::optional<std::vector<WaveEntry>> entries = sessions != nullptr ? restart_wave_entries(*sessions) : std::nullopt;
  if (!entries) return std::nullopt;
  wave.sessions = std::move(*entries);
  const json::Value* skipped = record.find("skipped");
  std::optional<std::vector<WaveSkip>> passed_over = skipped != nullptr ? restart_wave_skipped(*skipped) : std::nullopt;
  if (!passed_over) return std::nullopt;
  wave.skipped = std::move(*passed_over);
  return wave;
}

std::string plan_digest(const std::vector<WaveEntry>& sessions, const std::vector<WaveSkip>& skipped,
                        const std::optional<std::string>& caller) {
  std::vector<std::string> lines;
  for (const WaveEntry& entry : sessions) lines.push_back(entry.session + "|restart|");
  for (const WaveSkip& skip : skipped) lines.push_back(skip.session + "|skip|" + skip.reason);
  std::sort(lines.begin(), lines.end());
  lines.push_back("caller|" + caller.value_or(""));
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return sha256_hex(text);
}

std::set<std::string> wave_sessions_in_motion(const std::filesystem::path& data_folder) {
  std::optional<RestartWave> newest;
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_folder / "restarts", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    std::optional<RestartWave> wave = read_restart_wave(it->path());
    if (!wave || wave->done_at) continue;
    if (!newest || wave->at > newest->at || (wave->at == newest->at && wave->id > newest->id)) newest = std::move(wave);
  }
  std::set<std::string> moving;
  if (!newest) return moving;
  for (const WaveEntry& entry : newest->sessions) {
    if (entry.state == "ending" || entry.state == "resuming") moving.insert(entry.session);
  }
  return moving;
}

}  // namespace lanternwick
