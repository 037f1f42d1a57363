#include "cli/text_answers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/secret_shape.h"

namespace lanternwick {
namespace {

constexpr size_t kCellLimit = 48;   // a table cell longer than this is cut
constexpr size_t kLineLimit = 200;  // a value line longer than this is cut
constexpr size_t kGenericColumns = 8;

bool is_plain(const json::Value& v) { return !v.is_object() && !v.is_array(); }

bool is_plain_list(const json::Value& v) {
  return v.is_array() && std::all_of(v.items().begin(), v.items().end(), is_plain);
}

// One line of text: control characters become spaces, so that a value cannot move the cursor.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

std::string cut(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit - 3);
  return text + "...";
}

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(headers.size());
  for (size_t c = 0; c < headers.size(); ++c) widths[c] = headers[c].size();
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      if (c + 1 < cells.size()) text += std::string(widths[c] - cells[c].size() + 2, ' ');
    }
    return text + "\n";
  };
  std::string text = line(headers);
  for (const auto& row : rows) text += line(row);
  return text;
}

std::string time_text(const json::Value& value) {
  int64_t seconds = 0;
  if (!value.get_i64(seconds)) return text_of(value);
  const std::time_t at = static_cast<std::time_t>(seconds);
  // The tool runs its commands on one thread.
  const std::tm* parts = std::gmtime(&at);
  if (parts == nullptr) return text_of(value);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", parts);
  return text;
}

std::string cell_text(const json::Value* cell, const TextColumn& column) {
  if (cell == nullptr) return "-";
  return column.time && cell->is_integer() ? time_text(*cell) : text_of(*cell);
}

// The rows of a list: the array's items, or a keyed list's members with their keys.
std::string list_table(const json::Value& items, const std::vector<TextColumn>& columns, const std::string& key_header) {
  std::vector<std::string> headers;
  if (!key_header.empty()) headers.push_back(key_header);
  for (const TextColumn& column : columns) headers.push_back(column.header);
  std::vector<std::vector<std::string>> rows;
  const auto add_row = [&](const std::string* key, const json::Value& item) {
    std::vector<std::string> row;
    if (key != nullptr) row.push_back(cut(one_line(*key), kCellLimit));
    for (const TextColumn& column : columns) row.push_back(cut(cell_text(value_at(item, column.path), column), kCellLimit));
    rows.push_back(std::move(row));
  };
  if (items.is_object()) {
    for (const auto& member : items.members()) add_row(&member.key, member.value);
  } else {
    for (const json::Value& item : items.items()) add_row(nullptr, item);
  }
  return table(headers, rows);
}

// The plain members of a list's rows, in the order they first appear.
std::vector<TextColumn> plain_columns(const json::Value& items) {
  std::vector<TextColumn> columns;
  for (const json::Value& item : items.items()) {
    if (!item.is_object()) continue;
    for (const auto& member : item.members()) {
      if (!is_plain(member.value) && !is_plain_list(member.value)) continue;
      const bool known = std::any_of(columns.begin(), columns.end(),
                                     [&](const TextColumn& c) { return c.path == member.key; });
      if (!known && columns.size() < kGenericColumns) columns.push_back({member.key, member.key});
    }
  }
  return columns;
}

void lay_out(const json::Value& value, const std::string& prefix, std::string& lines, std::string& lists) {
  if (value.is_array()) {
    if (value.items().empty()) {
      lines += (prefix.empty() ? "" : prefix + ": ") + "none\n";
    } else if (is_plain_list(value)) {
      lines += (prefix.empty() ? "" : prefix + ": ") + cut(text_of(value), kLineLimit) + "\n";
    } else {
      std::vector<TextColumn> columns = plain_columns(value);
      if (columns.empty()) columns.push_back({"value", ""});
      lists += "\n" + (prefix.empty() ? "" : prefix + ":\n") + list_table(value, columns, "");
    }
    return;
  }
  if (!value.is_object()) {
    lines += (prefix.empty() ? "" : prefix + ": ") + cut(text_of(value), kLineLimit) + "\n";
    return;
  }
  for (const auto& member : value.members()) {
    lay_out(member.value, prefix.empty() ? member.key : prefix + "." + member.key, lines, lists);
  }
}

}  // namespace

const json::Value::Items& items_of(const json::Value* list) {
  static const json::Value::Items kNone;
  return list != nullptr && list->is_array() ? list->items() : kNone;
}

const json::Value* value_at(const json::Value& value, const std::string& path) {
  const json::Value* at = &value;
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    at = at->is_object() ? at->find(step) : nullptr;
    if (at == nullptr) return nullptr;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return at;
}

std::string text_of(const json::Value& value) {
  if (value.is_null()) return "-";
  if (value.is_bool()) return value.as_bool() ? "yes" : "no";
  if (value.is_string()) {
    if (looks_like_secret(value.as_string())) return "(hidden)";
    return value.as_string().empty() ? "\"\"" : one_line(value.as_string());
  }
  if (value.is_number()) return json::write_value(value);
  if (value.is_array()) {
    if (value.items().empty()) return "none";
    std::string text;
    for (const json::Value& item : value.items()) text += (text.empty() ? "" : ", ") + text_of(item);
    return text;
  }
  if (value.members().empty()) return "none";
  std::string text;
  for (const auto& member : value.members()) {
    text += (text.empty() ? "" : ", ") + member.key + " " + text_of(member.value);
  }
  return text;
}

std::string render_text(const json::Value& answer, const TextForm* form) {
  if (form == nullptr || (form->fields.empty() && form->lists.empty() && !form->sentence)) {
    std::string lines, lists;
    lay_out(answer, "", lines, lists);
    if (lines.empty() && !lists.empty()) lists.erase(0, 1);
    return lines + lists;
  }
  std::string text;
  if (form->sentence) text += one_line(form->sentence(answer)) + "\n";
  size_t width = 0;
  for (const TextColumn& field : form->fields) width = std::max(width, field.header.size());
  for (const TextColumn& field : form->fields) {
    const json::Value* value = value_at(answer, field.path);
    if (value == nullptr) continue;
    text += field.header + ":" + std::string(width - field.header.size() + 1, ' ') +
            cut(cell_text(value, field), kLineLimit) + "\n";
  }
  for (const TextList& list : form->lists) {
    const json::Value* items = value_at(answer, list.items);
    const bool keyed = !list.key_header.empty();
    if (items == nullptr || !(keyed ? items->is_object() : items->is_array())) continue;
    if (!text.empty()) text += "\n";
    if (keyed ? items->members().empty() : items->items().empty()) {
      text += list.empty + "\n";
      continue;
    }
    std::vector<TextColumn> columns = list.columns;
    if (columns.empty() && !keyed) columns = plain_columns(*items);
    text += list_table(*items, columns, list.key_header);
  }
  return text;
}

}  // namespace lanternwick
