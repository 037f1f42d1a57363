// Shared pieces of the store's record writers: values that may be null and the entries of the
// store's plain lists and maps. Maps are std::map keyed by text, so they come out in ascending
// byte order of their keys. Every writer appends to a `json::Writer`, which places the commas.
// Thread-safety: one writer per thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"

namespace lanternwick::records {

// The text, or null when absent.
void write_text_or_null(json::Writer& w, const std::optional<std::string>& text);
void write_i64_or_null(json::Writer& w, const std::optional<int64_t>& n);
// The member `key` only when `text` is present.
void write_text_if_present(json::Writer& w, std::string_view key, const std::optional<std::string>& text);
void write_i64_if_present(json::Writer& w, std::string_view key, const std::optional<int64_t>& n);

void write_text_list(json::Writer& w, const std::vector<std::string>& list);

// Entries: the key, then the list or map (written even when empty; callers apply skip rules).
void write_text_list_entry(json::Writer& w, std::string_view key, const std::vector<std::string>& list);
void write_text_map_entry(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& map);
void write_text_list_map_entry(json::Writer& w, std::string_view key,
                               const std::map<std::string, std::vector<std::string>>& map);
void write_i64_map_entry(json::Writer& w, std::string_view key, const std::map<std::string, int64_t>& map);
// The "elsewhere" entry of the snapshot and the backup: account id to the second it was marked.
void write_snapshot_elsewhere(json::Writer& w, const std::map<std::string, int64_t>& elsewhere);

}  // namespace lanternwick::records
