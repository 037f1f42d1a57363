#include "core/sessions/agent_transcripts.h"

#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/unix_time.h"

namespace lanternwick {
namespace {


// The tail's lines, newest first. A line ends at a line feed; a carriage return before it is
// dropped; a line feed at the very end adds no line.
std::vector<std::string_view> lines_newest_first(std::string_view tail) {
  std::vector<std::string_view> lines;
  if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  if (tail.empty()) return lines;
  size_t end = tail.size();
  for (;;) {
    const size_t feed = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = tail.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  return lines;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A person's message: a "user" line, not meta or a compacted summary, whose content is a text or
// an array with a "text" element after which no "tool_result" element comes.
bool person_message(const json::Value& line) {
  if (text_member(line, "type") != "user") return false;
  for (const char* flag : {"isMeta", "isCompactSummary"}) {
    const json::Value* value = line.find(flag);
    if (value != nullptr && value->is_bool() && value->as_bool()) return false;
  }
  const json::Value* message = line.find("message");
  if (message == nullptr || !message->is_object()) return false;
  const json::Value* content = message->find("content");
  if (content == nullptr) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  bool text_seen = false;
  for (const json::Value& element : content->items()) {
    const std::string type = text_member(element, "type");
    if (type == "text") text_seen = true;
    if (type == "tool_result") text_seen = false;
  }
  return text_seen;
}

}  // namespace

bool valid_agent_session_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != ':' && c != '_') return false;
  }
  return true;
}

std::string project_folder_name(std::string_view working_folder) {
  std::string out;
  for (size_t i = 0; i < working_folder.size(); ++i) {
    const char c = working_folder[i];
    if (is_ascii_alnum(c)) {
      out += c;
      continue;
    }
    out += '-';
    if (static_cast<unsigned char>(c) >= 0xc0) {  // one '-' for a whole UTF-8 sequence
      while (i + 1 < working_folder.size() && (static_cast<unsigned char>(working_folder[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

std::optional<std::filesystem::path> agent_transcript_path(const std::filesystem::path& home,
                                                           std::string_view working_folder,
                                                           std::string_view session_id) {
  if (!valid_agent_session_id(session_id)) return std::nullopt;
  return home / "projects" / project_folder_name(working_folder) / (std::string(session_id) + ".jsonl");
}

bool last_turn_ended(std::string_view tail) {
  for (std::string_view line : lines_newest_first(tail)) {
    auto value = json::read_strict(line);
    if (!value.ok() || !value->is_object()) continue;
    const json::Value* type = value->find("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "user") return false;
    if (type->as_string() != "assistant") continue;
    const json::Value* message = value->find("message");
    const json::Value* stop = message != nullptr && message->is_object() ? message->find("stop_reason") : nullptr;
    return stop != nullptr && stop->is_string() && stop->as_string() == "end_turn";
  }
  return false;
}

bool transcript_says_exit(std::string_view tail) {
  constexpr std::string_view kExit = "<command-name>/exit</command-name>";
  constexpr std::string_view kQuit = "<command-name>/quit</command-name>";
  // The line feed at the very end is not a line of its own, but an empty line before it is.
  std::vector<std::string_view> lines = lines_newest_first(tail);
  size_t looked = 0;
  for (std::string_view line : lines) {
    if (looked++ == 6) break;
    if (line.size() < kExit.size()) continue;
    if (line.find(kExit) != std::string_view::npos || line.find(kQuit) != std::string_view::npos) return true;
  }
  return false;
}

PersonMessageLook last_person_message(const std::filesystem::path& transcript, const LineWalkLimits& limits) {
  PersonMessageLook look;
  walk_lines_backward(transcript.string(), limits, [&](std::string_view line) {
    auto value = json::read_strict(line);
    if (!value.ok() || !value->is_object() || !person_message(*value)) return false;
    const json::Value* stamp = value->find("timestamp");
    if (stamp != nullptr && stamp->is_string()) look.at = rfc3339_unix_seconds(stamp->as_string());
    return true;
  });
  return look;
}

}  // namespace lanternwick
