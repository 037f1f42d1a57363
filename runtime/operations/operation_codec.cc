#include "runtime/operations/operation_codec.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/utf8.h"

namespace lanternwick::opjson {

// ---- Messages ---------------------------------------------------------------------------------

namespace {

std::string integer_text(const Value& v) {
  if (v.kind() == json::Kind::signed_integer) {
    int64_t n = 0;
    v.get_i64(n);
    return std::to_string(n);
  }
  uint64_t n = 0;
  v.get_u64(n);
  return std::to_string(n);
}

}  // namespace

std::string describe(const Value& found) {
  if (is_minus_zero(found)) return "floating point `-0.0`";
  switch (found.kind()) {
    case json::Kind::null:
      return "null";
    case json::Kind::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::signed_integer:
    case json::Kind::unsigned_integer:
      return "integer `" + integer_text(found) + "`";
    case json::Kind::floating: {
      std::string text = "floating point `";
      json::append_float(text, found.as_float().value);
      return text + "`";
    }
    case json::Kind::string: {
      std::string text = "string ";
      json::append_quoted(text, found.as_string());
      return text;
    }
    case json::Kind::array:
      return "sequence";
    case json::Kind::object:
      return "map";
  }
  return "value";
}

Error type_error(const Value& found, std::string_view expected) {
  return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

Error range_error(const Value& found, std::string_view expected) {
  return Error{"invalid value: integer `" + integer_text(found) + "`, expected " +
               std::string(expected)};
}

std::string name_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> names) {
  return Error{"unknown variant `" + std::string(word) + "`, expected " + name_list(names)};
}

Error too_short(size_t position, std::string_view type_text, size_t count) {
  return Error{"invalid length " + std::to_string(position) + ", expected " +
               std::string(type_text) + " with " + std::to_string(count) +
               (count == 1 ? " element" : " elements")};
}

Error too_long(size_t given, size_t count) {
  return Error{"invalid length " + std::to_string(given) + ", expected " + std::to_string(count) +
               (count == 1 ? " element in sequence" : " elements in sequence")};
}

// ---- Field tables -----------------------------------------------------------------------------

size_t least_elements(const Table& table) {
  size_t least = 0;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    Presence p = table.fields[i].presence;
    if (p == Presence::required || p == Presence::nullable || p == Presence::keep) least = i + 1;
  }
  return least;
}

namespace {

Error unknown_field(std::string_view key, const Table& table) {
  std::vector<std::string_view> keys;
  for (const auto& f : table.fields) keys.push_back(f.key);
  return Error{"unknown field `" + std::string(key) + "`, expected " + name_list(keys)};
}

}  // namespace

Status MemberReader::key(std::string_view key) {
  current_ = 0;
  while (current_ < table_.fields.size() && table_.fields[current_].key != key) ++current_;
  if (current_ == table_.fields.size()) {
    if (table_.unknown == Unknown::lenient) return {};
    return unknown_field(key, table_);
  }
  if (seen_ & (1u << current_)) return Error{"duplicate field `" + std::string(key) + "`"};
  seen_ |= 1u << current_;
  return {};
}

Status MemberReader::value(const Value& v) {
  if (current_ == table_.fields.size()) return {};  // a member a lenient record does not know
  const FieldSpec& f = table_.fields[current_];
  return f.read(f.member(record_), v);
}

Status MemberReader::finish() const {
  for (size_t i = 0; i < table_.fields.size(); ++i) {
    if (seen_ & (1u << i)) continue;
    Presence p = table_.fields[i].presence;
    if (p == Presence::required || p == Presence::nullable) {
      return Error{"missing field `" + std::string(table_.fields[i].key) + "`"};
    }
  }
  return {};
}

Status read_members(const Table& table, std::span<const Member* const> members, void* record) {
  MemberReader reader(table, record);
  for (const Member* m : members) {
    LW_RETURN_IF_ERROR(reader.key(m->key));
    LW_RETURN_IF_ERROR(reader.value(m->value));
  }
  return reader.finish();
}

Status ElementReader::element(const Value& v) {
  const size_t at = count_++;
  if (at >= table_.fields.size()) return {};
  const FieldSpec& f = table_.fields[at];
  return f.read(f.member(record_), v);
}

Status ElementReader::finish() const {
  const size_t count = table_.fields.size();
  for (size_t i = count_; i < count; ++i) {
    Presence p = table_.fields[i].presence;
    if (p == Presence::required || p == Presence::nullable || p == Presence::keep) {
      return too_short(i, table_.type_text, count);
    }
  }
  if (count_ > count) return too_long(count_, count);
  return {};
}

Status read_elements(const Table& table, std::span<const Value> items, void* record) {
  ElementReader reader(table, record);
  for (const Value& item : items) LW_RETURN_IF_ERROR(reader.element(item));
  return reader.finish();
}

Status read_table(const Table& table, const Value& v, void* record) {
  if (v.is_object()) {
    std::vector<const Member*> members;
    members.reserve(v.members().size());
    for (const Member& m : v.members()) members.push_back(&m);
    return read_members(table, members, record);
  }
  if (v.is_array()) return read_elements(table, v.items(), record);
  return type_error(v, table.type_text);
}

Status write_fields(const Table& table, const void* record, json::Writer& w) {
  for (const FieldSpec& f : table.fields) {
    const void* member = f.member(const_cast<void*>(record));
    if (!f.written(member)) continue;
    w.key(f.key);
    LW_RETURN_IF_ERROR(f.write(member, w));
  }
  return {};
}

// ---- Scalars ----------------------------------------------------------------------------------

bool is_minus_zero(const Value& v) {
  int64_t n = 1;
  return v.kind() == json::Kind::signed_integer && v.get_i64(n) && n == 0;
}

namespace {

// Text that is not valid UTF-8 would be written as bytes that no reader accepts.
Status write_text(const std::string& s, json::Writer& w, const char* what) {
  if (!is_valid_utf8(s)) return Error{std::string(what) + " contains invalid UTF-8 characters"};
  w.string(s);
  return {};
}

template <class T>
Status read_unsigned(const Value& v, T& out, std::string_view expected) {
  if (is_minus_zero(v) || !v.is_integer()) return type_error(v, expected);
  uint64_t n = 0;
  if (!v.get_u64(n) || n > std::numeric_limits<T>::max()) return range_error(v, expected);
  out = static_cast<T>(n);
  return {};
}

template <class T>
Status read_signed(const Value& v, T& out, std::string_view expected) {
  if (is_minus_zero(v) || !v.is_integer()) return type_error(v, expected);
  int64_t n = 0;
  if (!v.get_i64(n) || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
    return range_error(v, expected);
  }
  out = static_cast<T>(n);
  return {};
}

}  // namespace

Status Text::read(const Value& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.as_string();
  return {};
}
Status Text::write(const std::string& s, json::Writer& w) { return write_text(s, w, "text"); }

Status PathText::read(const Value& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "path string");
  out = v.as_string();
  return {};
}
Status PathText::write(const std::string& s, json::Writer& w) { return write_text(s, w, "path"); }

Status Bool::read(const Value& v, bool& out) {
  if (!v.is_bool()) return type_error(v, "a boolean");
  out = v.as_bool();
  return {};
}
Status Bool::write(bool b, json::Writer& w) {
  w.boolean(b);
  return {};
}

Status U8::read(const Value& v, uint8_t& out) { return read_unsigned(v, out, "u8"); }
Status U8::write(uint8_t n, json::Writer& w) {
  w.unsigned_integer(n);
  return {};
}
Status U32::read(const Value& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
Status U32::write(uint32_t n, json::Writer& w) {
  w.unsigned_integer(n);
  return {};
}
Status U64::read(const Value& v, uint64_t& out) { return read_unsigned(v, out, "usize"); }
Status U64::write(uint64_t n, json::Writer& w) {
  w.unsigned_integer(n);
  return {};
}
Status I32::read(const Value& v, int32_t& out) { return read_signed(v, out, "i32"); }
Status I32::write(int32_t n, json::Writer& w) {
  w.integer(n);
  return {};
}
Status I64::read(const Value& v, int64_t& out) { return read_signed(v, out, "i64"); }
Status I64::write(int64_t n, json::Writer& w) {
  w.integer(n);
  return {};
}

Status F64::read(const Value& v, double& out) {
  if (!v.get_double(out)) return type_error(v, "f64");
  return {};
}
Status F64::write(double d, json::Writer& w) {
  w.floating(d);  // a non-finite amount is written as null
  return {};
}

// ---- Any JSON value ---------------------------------------------------------------------------

namespace {

// Repeats: whether a key given twice in one object is kept each time, for the value's own reader
// to judge, or keeps only its last value.
enum class Repeats { last_wins, kept };

Value normalized(const Value& v, Repeats repeats) {
  switch (v.kind()) {
    case json::Kind::signed_integer: {
      int64_t n = 0;
      v.get_i64(n);
      return n >= 0 ? Value::unsigned_integer(static_cast<uint64_t>(n)) : v;
    }
    case json::Kind::array: {
      Value::Items items;
      items.reserve(v.items().size());
      for (const Value& item : v.items()) items.push_back(normalized(item, repeats));
      return Value::array(std::move(items));
    }
    case json::Kind::object: {
      std::vector<const Member*> sorted;
      for (const Member& m : v.members()) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      Value::Members members;
      for (size_t i = 0; i < sorted.size(); ++i) {
        const bool repeated_later = i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key;
        if (repeats == Repeats::last_wins && repeated_later) continue;
        members.push_back(Member{sorted[i]->key, normalized(sorted[i]->value, repeats)});
      }
      return Value::object(std::move(members));
    }
    default:
      return v;
  }
}

// Writes a held value as it stands, every object's members in ascending byte order of their
// keys (a key given twice written once, with its last value, or each time in the order held, as
// `repeats` says), straight into the writer: no sorted copy of the document is made.
Status write_in_key_order(const Value& v, json::Writer& w, Repeats repeats) {
  constexpr char kNotUtf8[] = "text contains invalid UTF-8 characters";
  switch (v.kind()) {
    case json::Kind::string:
      if (!is_valid_utf8(v.as_string())) return Error{kNotUtf8};
      w.string(v.as_string());
      return {};
    case json::Kind::array:
      w.begin_array();
      for (const Value& item : v.items()) LW_RETURN_IF_ERROR(write_in_key_order(item, w, repeats));
      w.end_array();
      return {};
    case json::Kind::object: {
      std::vector<const Member*> sorted;
      sorted.reserve(v.members().size());
      for (const Member& m : v.members()) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      w.begin_object();
      for (size_t i = 0; i < sorted.size(); ++i) {
        const Member* m = sorted[i];
        if (repeats == Repeats::last_wins && i + 1 < sorted.size() && sorted[i + 1]->key == m->key) continue;
        if (!is_valid_utf8(m->key)) return Error{kNotUtf8};
        w.key(m->key);
        LW_RETURN_IF_ERROR(write_in_key_order(m->value, w, repeats));
      }
      w.end_object();
      return {};
    }
    default:
      w.value(v);
      return {};
  }
}

}  // namespace

Status AnyJson::read(const Value& v, Value& out) {
  out = normalized(v, Repeats::last_wins);
  return {};
}
Status AnyJson::write(const Value& v, json::Writer& w) { return write_in_key_order(v, w, Repeats::last_wins); }

Status AnyJsonKeepingRepeats::read(const Value& v, Value& out) {
  out = normalized(v, Repeats::kept);
  return {};
}
Status AnyJsonKeepingRepeats::write(const Value& v, json::Writer& w) {
  return write_in_key_order(v, w, Repeats::kept);
}

Status TextMapCodec::read(const Value& v, TextMap& out) {
  if (!v.is_object()) return type_error(v, "a map");
  out.clear();
  for (const Member& m : v.members()) {
    if (!m.value.is_string()) return type_error(m.value, "a string");
    out[m.key] = m.value.as_string();  // a key given twice keeps its last value
  }
  return {};
}
Status TextMapCodec::write(const TextMap& map, json::Writer& w) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    if (!is_valid_utf8(key)) return Error{"text contains invalid UTF-8 characters"};
    w.key(key);
    LW_RETURN_IF_ERROR(Text::write(value, w));
  }
  w.end_object();
  return {};
}

// ---- Words ------------------------------------------------------------------------------------

namespace {

template <class E>
struct Words;
#define LW_WORDS_(E, ...)                                                   \
  template <>                                                               \
  struct Words<E> {                                                         \
    static constexpr std::array<std::string_view, std::size({__VA_ARGS__})> \
        names{__VA_ARGS__};                                                 \
  };
LW_WORDS_(Provider, "claude", "codex")
LW_WORDS_(AccountKind, "api_key", "setup_token", "oauth")
LW_WORDS_(AgentVia, "proxy", "openrouter", "anthropic")
LW_WORDS_(CeilingAnswer, "keep", "double")
LW_WORDS_(Requester, "window", "cli", "mcp", "operator")
LW_WORDS_(DispatchPermissions, "ask", "all")
LW_WORDS_(DispatchReason, "request", "inbox", "resume")
LW_WORDS_(LaunchEventKind, "start", "turn", "limit")
LW_WORDS_(AppAction, "updates", "check_for_updates", "restart_to_update", "login_item")
LW_WORDS_(LaunchSurface, "window", "cli", "mcp", "fallback", "recovery", "dashboards", "orvane")
#undef LW_WORDS_

template <class E>
Status match_word(std::string_view word, E& out) {
  const auto& names = Words<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return unknown_variant(word, names);
}

bool is_unit_value(const Value& v) {
  return v.is_null() || (v.is_object() && v.members().empty());
}

}  // namespace

template <class E>
Status Word<E>::read(const Value& v, E& out) {
  if (v.is_string()) return match_word(v.as_string(), out);
  if (v.is_object()) {
    if (v.members().size() != 1) return Error{"invalid value: map, expected map with a single key"};
    const Member& m = v.members()[0];
    LW_RETURN_IF_ERROR(match_word(m.key, out));
    if (!is_unit_value(m.value)) return type_error(m.value, "unit");
    return {};
  }
  return type_error(v, "string or map");
}

template <class E>
Status Word<E>::write(E e, json::Writer& w) {
  w.string(Words<E>::names[static_cast<size_t>(e)]);
  return {};
}

template struct Word<Provider>;
template struct Word<AccountKind>;
template struct Word<AgentVia>;
template struct Word<CeilingAnswer>;
template struct Word<Requester>;
template struct Word<DispatchPermissions>;
template struct Word<DispatchReason>;
template struct Word<LaunchEventKind>;
template struct Word<AppAction>;
template struct Word<LaunchSurface>;

// ---- Argument records -------------------------------------------------------------------------

#define LW_RECORD_TABLE_(Name, type_text, unknown, FIELDS)                       \
  template <>                                                                    \
  const Table& table_of<op::Name>() {                                            \
    using R = op::Name;                                                          \
    static const FieldSpec fields[] = {FIELDS};                                  \
    static const Table table{type_text, Unknown::unknown, fields};               \
    return table;                                                                \
  }                                                                              \
  Status read_record(const Value& v, op::Name& out) {                            \
    out = op::Name{};                                                            \
    return read_table(table_of<op::Name>(), v, &out);                            \
  }                                                                              \
  Status write_record(const op::Name& r, json::Writer& w) {                      \
    w.begin_object();                                                            \
    LW_RETURN_IF_ERROR(write_fields(table_of<op::Name>(), &r, w));               \
    w.end_object();                                                              \
    return {};                                                                   \
  }
LW_OPERATION_RECORDS(LW_RECORD_TABLE_, LW_FIELD_SPEC_)
#undef LW_RECORD_TABLE_

// ---- Tagged records ---------------------------------------------------------------------------

namespace {

// The variant named by a tag value: one of `names`, or (inside an operation) its index.
Status read_tag(const Value& tag, std::span<const std::string_view> names, size_t& index) {
  if (tag.is_string()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag.as_string()) {
        index = i;
        return {};
      }
    }
    return unknown_variant(tag.as_string(), names);
  }
  // -0 is a floating-point number, never the index 0.
  uint64_t n = 0;
  if (!is_minus_zero(tag) && tag.is_integer() && tag.get_u64(n)) {
    if (n >= names.size()) {
      return Error{"invalid value: integer `" + std::to_string(n) +
                   "`, expected variant index 0 <= i < " + std::to_string(names.size())};
    }
    index = static_cast<size_t>(n);
    return {};
  }
  return type_error(tag, "variant identifier");
}

// How an alternative reads what stands beside the tag: all of an object's members, only the
// members met before a repeated tag (each checked as written, nothing missing yet), or the
// elements of an array.
enum class Beside { members, members_so_far, elements };

// One alternative of a tagged record: how its fields are read from the members or elements left
// beside the tag.
template <class T>
using ReadAlternative = Status (*)(std::span<const Member* const>, std::span<const Value>, Beside,
                                   T&);

template <class T, class A>
Status read_alternative(std::span<const Member* const> members, std::span<const Value> items,
                        Beside beside, T& out) {
  A alternative{};
  switch (beside) {
    case Beside::members:
      LW_RETURN_IF_ERROR(read_members(table_of<A>(), members, &alternative));
      break;
    case Beside::members_so_far: {
      MemberReader reader(table_of<A>(), &alternative);
      for (const Member* m : members) {
        LW_RETURN_IF_ERROR(reader.key(m->key));
        LW_RETURN_IF_ERROR(reader.value(m->value));
      }
      return {};
    }
    case Beside::elements:
      LW_RETURN_IF_ERROR(read_elements(table_of<A>(), items, &alternative));
      break;
  }
  out = T{std::move(alternative)};
  return {};
}

// Where a repeated tag is refused: before anything else is read, or only once the members written
// before it have been read as the first tag's kind takes them.
enum class RepeatedTag { first, in_written_order };

template <class T>
Status read_tagged(const Value& v, std::string_view tag_key, std::string_view type_text,
                   std::span<const std::string_view> names,
                   std::span<const ReadAlternative<T>> alternatives, RepeatedTag repeated, T& out) {
  size_t index = 0;
  if (v.is_object()) {
    if (repeated == RepeatedTag::first &&
        std::ranges::count_if(v.members(), [&](const Member& m) { return m.key == tag_key; }) > 1) {
      return Error{"duplicate field `" + std::string(tag_key) + "`"};
    }
    bool tagged = false;
    std::vector<const Member*> rest;
    for (const Member& m : v.members()) {
      if (m.key != tag_key) {
        rest.push_back(&m);
        continue;
      }
      if (tagged) {
        // The members written before the repeated tag are refused first where they fail.
        LW_RETURN_IF_ERROR(alternatives[index](rest, {}, Beside::members_so_far, out));
        return Error{"duplicate field `" + std::string(tag_key) + "`"};
      }
      LW_RETURN_IF_ERROR(read_tag(m.value, names, index));
      tagged = true;
    }
    if (!tagged) return Error{"missing field `" + std::string(tag_key) + "`"};
    return alternatives[index](rest, {}, Beside::members, out);
  }
  if (v.is_array()) {
    if (v.items().empty()) return Error{"missing field `" + std::string(tag_key) + "`"};
    LW_RETURN_IF_ERROR(read_tag(v.items()[0], names, index));
    return alternatives[index]({}, std::span<const Value>(v.items()).subspan(1), Beside::elements,
                              out);
  }
  return type_error(v, type_text);
}

constexpr std::string_view kSessionModes[] = {"managed", "isolated", "native"};
constexpr std::string_view kTargetKinds[] = {"account", "anthropic", "openrouter"};
constexpr std::string_view kSlotWords[] = {"machine", "group"};

}  // namespace

Status SessionCodec::read(const Value& v, Session& out) {
  static constexpr ReadAlternative<Session> alternatives[] = {
      &read_alternative<Session, op::ManagedSession>,
      &read_alternative<Session, op::IsolatedSession>,
      &read_alternative<Session, op::NativeSession>};
  return read_tagged<Session>(v, "mode", "internally tagged enum Session", kSessionModes,
                              alternatives, RepeatedTag::in_written_order, out);
}

Status SessionCodec::write(const Session& s, json::Writer& w) {
  w.begin_object();
  w.key("mode").string(kSessionModes[s.mode.index()]);
  LW_RETURN_IF_ERROR(std::visit(
      [&w](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        return write_fields(table_of<A>(), &alternative, w);
      },
      s.mode));
  w.end_object();
  return {};
}

Status TargetCodec::read(const Value& v, Target& out) {
  static constexpr ReadAlternative<Target> alternatives[] = {
      &read_alternative<Target, op::AccountTarget>,
      &read_alternative<Target, op::AnthropicTarget>,
      &read_alternative<Target, op::OpenrouterTarget>};
  return read_tagged<Target>(v, "kind", "internally tagged enum Target", kTargetKinds,
                             alternatives, RepeatedTag::first, out);
}

Status TargetCodec::write(const Target& t, json::Writer& w) {
  w.begin_object();
  w.key("kind").string(kTargetKinds[t.kind.index()]);
  LW_RETURN_IF_ERROR(std::visit(
      [&w](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        return write_fields(table_of<A>(), &alternative, w);
      },
      t.kind));
  w.end_object();
  return {};
}

Status KeySlotCodec::read(const Value& v, KeySlot& out) {
  std::string_view word;
  const Value* carried = nullptr;
  if (v.is_string()) {
    word = v.as_string();
  } else if (v.is_object()) {
    if (v.members().size() != 1) return Error{"invalid value: map, expected map with a single key"};
    word = v.members()[0].key;
    carried = &v.members()[0].value;
  } else {
    return type_error(v, "string or map");
  }
  if (word == kSlotWords[0]) {
    if (carried && !is_unit_value(*carried)) return type_error(*carried, "unit");
    out.group.reset();
    return {};
  }
  if (word == kSlotWords[1]) {
    if (!carried) return Error{"invalid type: unit variant, expected newtype variant"};
    if (!carried->is_string()) return type_error(*carried, "a string");
    out.group = carried->as_string();
    return {};
  }
  return unknown_variant(word, kSlotWords);
}

Status KeySlotCodec::write(const KeySlot& slot, json::Writer& w) {
  if (!slot.group) {
    w.string(kSlotWords[0]);
    return {};
  }
  w.begin_object().key(kSlotWords[1]);
  LW_RETURN_IF_ERROR(Text::write(*slot.group, w));
  w.end_object();
  return {};
}

Status InnerOperation::read(const Value& v, Inner& out) {
  LW_ASSIGN_OR_RETURN(out, read_operation_value(v, true));
  return {};
}

Status InnerOperation::write(const Inner& inner, json::Writer& w) {
  return write_operation(inner, w);
}

}  // namespace lanternwick::opjson

namespace lanternwick::op {

#define LW_WORD_OF_(E) \
  std::string_view word_of(E value) { return opjson::Words<E>::names[static_cast<size_t>(value)]; }
LW_WORD_OF_(Provider)
LW_WORD_OF_(AccountKind)
LW_WORD_OF_(AgentVia)
LW_WORD_OF_(CeilingAnswer)
LW_WORD_OF_(Requester)
LW_WORD_OF_(DispatchPermissions)
LW_WORD_OF_(DispatchReason)
LW_WORD_OF_(LaunchEventKind)
LW_WORD_OF_(AppAction)
LW_WORD_OF_(LaunchSurface)
#undef LW_WORD_OF_

}  // namespace lanternwick::op
