#include "core/records/record_writer.h"

namespace lanternwick::records {

void write_text_or_null(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_i64_or_null(json::Writer& w, const std::optional<int64_t>& n) {
  if (n) {
    w.integer(*n);
  } else {
    w.null();
  }
}

void write_text_if_present(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) w.key(key).string(*text);
}

void write_i64_if_present(json::Writer& w, std::string_view key, const std::optional<int64_t>& n) {
  if (n) w.key(key).integer(*n);
}

void write_text_list(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& text : list) w.string(text);
  w.end_array();
}

void write_text_list_entry(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  write_text_list(w, list);
}

void write_text_map_entry(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& map) {
  w.key(key).begin_object();
  for (const auto& [k, v] : map) w.key(k).string(v);
  w.end_object();
}

void write_text_list_map_entry(json::Writer& w, std::string_view key,
                               const std::map<std::string, std::vector<std::string>>& map) {
  w.key(key).begin_object();
  for (const auto& [k, list] : map) {
    w.key(k);
    write_text_list(w, list);
  }
  w.end_object();
}

void write_i64_map_entry(json::Writer& w, std::string_view key, const std::map<std::string, int64_t>& map) {
  w.key(key).begin_object();
  for (const auto& [k, n] : map) w.key(k).integer(n);
  w.end_object();
}

void write_snapshot_elsewhere(json::Writer& w, const std::map<std::string, int64_t>& elsewhere) {
  write_i64_map_entry(w, "elsewhere", elsewhere);
}

}  // namespace lanternwick::records
