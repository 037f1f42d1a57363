#include "cli/text_answers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/text_members.h"

namespace lanternwick {
namespace {

constexpr char kMovedCell[] = "(below)";  // the cell of a value shown on a line under its row

bool is_plain(const json::Value& v) { return !v.is_object() && !v.is_array(); }

bool is_plain_list(const json::Value& v) {
  return v.is_array() && std::all_of(v.items().begin(), v.items().end(), is_plain);
}

// Characters on the screen: UTF-8 continuation bytes take no room of their own.
size_t width_of(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string last_step(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

std::string cell_text(const json::Value* cell, const TextColumn& column) {
  if (cell == nullptr) return "-";
  if (column.show) return one_line(column.show(*cell));
  int64_t seconds = 0;
  if (column.time && cell->get_i64(seconds)) return utc_time_text(seconds);
  return member_text(last_step(column.path), *cell);
}

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

// The table's lines. The columns that fit `screen_width` (all with 0; the first one always) stand
// side by side; a cell longer than kTextCellLimit, and every cell of a column that does not fit,
// follows its row as "  HEADER: value".
std::string draw(const Table& table, size_t screen_width) {
  const size_t count = table.headers.size();
  std::vector<size_t> widths(count);
  for (size_t c = 0; c < count; ++c) {
    widths[c] = width_of(table.headers[c]);
    for (const auto& row : table.rows) {
      const size_t cell = width_of(row[c]);
      widths[c] = std::max(widths[c], cell > kTextCellLimit ? width_of(kMovedCell) : cell);
    }
  }
  size_t beside = count;
  if (screen_width > 0) {
    size_t used = widths.empty() ? 0 : widths[0];
    for (beside = 1; beside < count && used + 2 + widths[beside] <= screen_width; ++beside) used += 2 + widths[beside];
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t c = 0; c < beside; ++c) {
      const std::string& cell = width_of(cells[c]) > kTextCellLimit ? std::string(kMovedCell) : cells[c];
      text += cell;
      if (c + 1 < beside) text += std::string(widths[c] - width_of(cell) + 2, ' ');
    }
    while (text.ends_with(' ')) text.pop_back();  // an empty last cell
    return text + "\n";
  };
  std::string text = line(table.headers);
  for (const auto& row : table.rows) {
    text += line(row);
    for (size_t c = 0; c < count; ++c) {
      const bool moved = c >= beside ? row[c] != "-" : width_of(row[c]) > kTextCellLimit;
      if (moved) text += "  " + table.headers[c] + ": " + row[c] + "\n";
    }
  }
  return text;
}

// The rows of a list: the array's items, or a keyed list's members with their keys.
std::string list_table(const json::Value& items, const std::vector<TextColumn>& columns, const std::string& key_header,
                       size_t screen_width) {
  Table table;
  if (!key_header.empty()) table.headers.push_back(key_header);
  for (const TextColumn& column : columns) table.headers.push_back(column.header);
  const auto add_row = [&](const std::string* key, const json::Value& item) {
    std::vector<std::string> row;
    if (key != nullptr) row.push_back(one_line(*key));
    for (const TextColumn& column : columns) row.push_back(cell_text(value_at(item, column.path), column));
    table.rows.push_back(std::move(row));
  };
  if (items.is_object()) {
    for (const auto& member : items.members()) add_row(&member.key, member.value);
  } else {
    for (const json::Value& item : items.items()) add_row(nullptr, item);
  }
  return draw(table, screen_width);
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
      if (!known) columns.push_back({member_label(member.key), member.key});
    }
  }
  return columns;
}

struct Layout {
  size_t screen_width = 0;
  std::string lines, lists;
};

// `name` is the member's own name, `prefix` the labels of the members that hold it.
void lay_out(const json::Value& value, const std::string& name, const std::string& prefix, Layout& out) {
  const std::string lead = prefix.empty() ? "" : prefix + ": ";
  if (value.is_array() && !value.items().empty() && !is_plain_list(value)) {
    std::vector<TextColumn> columns = plain_columns(value);
    if (columns.empty()) columns.push_back({"value", ""});
    out.lists += "\n" + (prefix.empty() ? "" : prefix + ":\n") + list_table(value, columns, "", out.screen_width);
    return;
  }
  if (!value.is_object() || member_shown(name) == MemberShown::hidden) {
    out.lines += lead + member_text(name, value) + "\n";
    return;
  }
  for (const auto& member : value.members()) {
    const std::string label = member_label(member.key);
    lay_out(member.value, member.key, prefix.empty() ? label : prefix + "." + label, out);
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

std::string text_of(const json::Value& value) { return member_text("", value); }

std::string member_text_at(const json::Value& object, const std::string& key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value == nullptr ? "-" : member_text(key, *value);
}

std::string render_text(const json::Value& answer, const TextForm* form, size_t screen_width) {
  if (form == nullptr || (form->fields.empty() && form->lists.empty() && !form->sentence && !form->next)) {
    Layout layout{.screen_width = screen_width};
    lay_out(answer, "", "", layout);
    if (layout.lines.empty() && !layout.lists.empty()) layout.lists.erase(0, 1);
    return layout.lines + layout.lists;
  }
  std::string text;
  if (form->sentence) text += one_line(form->sentence(answer)) + "\n";
  size_t width = 0;
  for (const TextColumn& field : form->fields) width = std::max(width, width_of(field.header));
  for (const TextColumn& field : form->fields) {
    const json::Value* value = value_at(answer, field.path);
    if (value == nullptr) continue;
    text += field.header + ":" + std::string(width - width_of(field.header) + 1, ' ') + cell_text(value, field) + "\n";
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
    text += list_table(*items, columns, list.key_header, screen_width);
  }
  if (form->next) {
    if (const std::string line = form->next(answer); !line.empty()) text += (text.empty() ? "" : "\n") + one_line(line) + "\n";
  }
  return text;
}

}  // namespace lanternwick
