// Machinery behind the operation reader and writer: value codecs (one per field type), the
// generic reader of a field table in object and array form, and the generic field writer. Only
// the operation's own sources and the window's argument readers (app/commands/command_args), which
// give the same reasons, include it; the rest of the program uses operation_json.h.
// Thread-safety: pure functions and immutable tables, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"
#include "runtime/operations/operation.h"

namespace lanternwick::opjson {

using json::Member;
using json::Value;
using op::AccountKind;
using op::AddRequest;
using op::AgentVia;
using op::AppAction;
using op::CeilingAnswer;
using op::ChainScope;
using op::Change;
using op::Decision;
using op::DispatchPermissions;
using op::DispatchReason;
using op::Executor;
using op::Inner;
using op::KeySlot;
using op::LaunchedBy;
using op::LaunchEventKind;
using op::LaunchSurface;
using op::Layers;
using op::ModelStep;
using op::Provider;
using op::Requester;
using op::RotationPolicy;
using op::Session;
using op::StartWait;
using op::StringList;
using op::Target;
using op::TextMap;

enum class Presence { required, nullable, keep, optional, defaulted };
enum class Omit { always, if_set, if_true, if_any };
enum class Unknown { strict, lenient };

// ---- Messages ---------------------------------------------------------------------------------

// What a value is, as the messages name it: "integer `5`", "string \"x\"", "null", "map"...
// The text -0 is named "floating point `-0.0`".
std::string describe(const Value& found);
Error type_error(const Value& found, std::string_view expected);
// "invalid value: integer `<n>`, expected <expected>". REQUIRES: found is an integer.
Error range_error(const Value& found, std::string_view expected);
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
Error unknown_variant(std::string_view word, std::span<const std::string_view> names);
Error too_short(size_t position, std::string_view type_text, size_t count);
Error too_long(size_t given, size_t count);

// The text -0 is a floating-point number, not the integer 0, to every integer argument; the JSON
// reader keeps it as a signed 0, which no other integer text gives.
bool is_minus_zero(const Value& v);

// ---- Value codecs -----------------------------------------------------------------------------
// Each codec reads a present, non-null-for-optional value into its type and writes it back.

struct Text {
  using type = std::string;
  static Status read(const Value& v, std::string& out);
  static Status write(const std::string& s, json::Writer& w);
};
struct PathText {
  using type = std::string;
  static Status read(const Value& v, std::string& out);
  static Status write(const std::string& s, json::Writer& w);
};
struct Bool {
  using type = bool;
  static Status read(const Value& v, bool& out);
  static Status write(bool b, json::Writer& w);
};
struct U8 {
  using type = uint8_t;
  static Status read(const Value& v, uint8_t& out);
  static Status write(uint8_t n, json::Writer& w);
};
struct U32 {
  using type = uint32_t;
  static Status read(const Value& v, uint32_t& out);
  static Status write(uint32_t n, json::Writer& w);
};
struct U64 {
  using type = uint64_t;
  static Status read(const Value& v, uint64_t& out);
  static Status write(uint64_t n, json::Writer& w);
};
struct I32 {
  using type = int32_t;
  static Status read(const Value& v, int32_t& out);
  static Status write(int32_t n, json::Writer& w);
};
struct I64 {
  using type = int64_t;
  static Status read(const Value& v, int64_t& out);
  static Status write(int64_t n, json::Writer& w);
};
struct F64 {
  using type = double;
  static Status read(const Value& v, double& out);
  static Status write(double d, json::Writer& w);
};
// Any JSON value, held with every object's members in ascending byte order of their keys (a key
// given twice keeping its last value) and every non-negative integer unsigned.
struct AnyJson {
  using type = Value;
  static Status read(const Value& v, Value& out);
  static Status write(const Value& v, json::Writer& w);
};
// The same, but a key given twice is kept each time, in the order sent, for the value's own
// reader to refuse: a settings bundle, whose every object refuses a repeated member.
struct AnyJsonKeepingRepeats {
  using type = Value;
  static Status read(const Value& v, Value& out);
  static Status write(const Value& v, json::Writer& w);
};
struct TextMapCodec {
  using type = TextMap;
  static Status read(const Value& v, TextMap& out);
  static Status write(const TextMap& map, json::Writer& w);
};

template <class E>
struct Word {
  using type = E;
  static Status read(const Value& v, E& out);
  static Status write(E e, json::Writer& w);
};

template <class C>
struct ListOf {
  using type = std::vector<typename C::type>;
  static Status read(const Value& v, type& out) {
    if (!v.is_array()) return type_error(v, "a sequence");
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      typename C::type element{};
      LW_RETURN_IF_ERROR(C::read(item, element));
      out.push_back(std::move(element));
    }
    return {};
  }
  static Status write(const type& list, json::Writer& w) {
    w.begin_array();
    for (const auto& element : list) LW_RETURN_IF_ERROR(C::write(element, w));
    w.end_array();
    return {};
  }
};
using TextList = ListOf<Text>;
using PathList = ListOf<PathText>;

// Records with a field table of their own (operation_records.h).
#define LW_DECLARE_RECORD_IO_(Name, ...)                    \
  Status read_record(const Value& v, op::Name& out);       \
  Status write_record(const op::Name& r, json::Writer& w);
LW_OPERATION_RECORDS(LW_DECLARE_RECORD_IO_, )
#undef LW_DECLARE_RECORD_IO_

template <class R>
struct Rec {
  using type = R;
  static Status read(const Value& v, R& out) { return read_record(v, out); }
  static Status write(const R& r, json::Writer& w) { return write_record(r, w); }
};

struct SessionCodec {
  using type = Session;
  static Status read(const Value& v, Session& out);
  static Status write(const Session& s, json::Writer& w);
};
struct TargetCodec {
  using type = Target;
  static Status read(const Value& v, Target& out);
  static Status write(const Target& t, json::Writer& w);
};
using TargetList = ListOf<TargetCodec>;
struct KeySlotCodec {
  using type = KeySlot;
  static Status read(const Value& v, KeySlot& out);
  static Status write(const KeySlot& slot, json::Writer& w);
};
struct InnerOperation {
  using type = Inner;
  static Status read(const Value& v, Inner& out);
  static Status write(const Inner& inner, json::Writer& w);
};

// The store's records, read and written by the store's own readers and writers.
struct RotationPolicyCodec {
  using type = RotationPolicy;
  static Status read(const Value& v, RotationPolicy& out);
  static Status write(const RotationPolicy& p, json::Writer& w);
};
struct ChainScopeCodec {
  using type = ChainScope;
  static Status read(const Value& v, ChainScope& out);
  static Status write(const ChainScope& s, json::Writer& w);
};
struct ExecutorCodec {
  using type = Executor;
  static Status read(const Value& v, Executor& out);
  static Status write(const Executor& e, json::Writer& w);
};
using ExecutorList = ListOf<ExecutorCodec>;

// ---- Field tables -----------------------------------------------------------------------------
// A table describes one record or struct variant. Its rows reach their member through a small
// accessor, and read and write it through functions chosen by the member's type and codec alone,
// so that the generic readers below exist once, not once per record.

struct FieldSpec {
  std::string_view key;
  std::string_view codec;  // the codec's name, for diagnostics and tests
  Presence presence;
  void* (*member)(void* record);
  Status (*read)(void* member, const Value& v);  // a present member or element, null included
  bool (*written)(const void* member);           // the omission rule
  Status (*write)(const void* member, json::Writer& w);
};

struct Table {
  std::string_view type_text;  // "struct Decision", "struct variant Operation::Remove"
  Unknown unknown;             // lenient records skip members they do not know
  std::span<const FieldSpec> fields;
};

// The table of a record or struct variant, defined where its rows are expanded.
template <class R>
const Table& table_of();

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class T, T R::*M>
void* member_of(void* record) {
  return &(static_cast<R*>(record)->*M);
}

template <class T, class C>
Status read_value(void* member, const Value& v) {
  T& field = *static_cast<T*>(member);
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      field.reset();
      return {};
    }
    typename T::value_type x{};
    LW_RETURN_IF_ERROR(C::read(v, x));
    field = std::move(x);
    return {};
  } else {
    return C::read(v, field);
  }
}

template <class T, Omit O>
bool is_written(const void* member) {
  const T& field = *static_cast<const T*>(member);
  if constexpr (O == Omit::always) {
    return true;
  } else if constexpr (O == Omit::if_set) {
    return field.has_value();
  } else if constexpr (O == Omit::if_true) {
    return static_cast<bool>(field);
  } else {
    return !field.empty();
  }
}

template <class T, class C>
Status write_value(const void* member, json::Writer& w) {
  const T& field = *static_cast<const T*>(member);
  if constexpr (is_optional<T>::value) {
    if (!field.has_value()) {
      w.null();
      return {};
    }
    return C::write(*field, w);
  } else {
    return C::write(field, w);
  }
}

// A field row of a table, for use where `R` names the record.
#define LW_FIELD_SPEC_(key, type, codec, presence, omit, init)                              \
  FieldSpec{#key, #codec, Presence::presence, &member_of<R, type, &R::key>, &read_value<type, codec>, \
            &is_written<type, Omit::omit>, &write_value<type, codec>},

// The least number of elements an array form must hold: the place of the last field that keeps
// its place (required, nullable or keep).
size_t least_elements(const Table& table);

// The members of an object form read one at a time, as a text reader meets them: `key` judges a
// member's key before its value is read, `value` reads that value into the record (whose
// defaults are already in place), and `finish` settles the fields that were not given.
class MemberReader {
 public:
  MemberReader(const Table& table, void* record) : table_(table), record_(record) {}
  Status key(std::string_view key);
  Status value(const Value& v);
  Status finish() const;

 private:
  const Table& table_;
  void* record_;
  uint32_t seen_ = 0;
  size_t current_ = 0;  // the field of the last key; the table's size for a member skipped
};

// The elements of an array form read one at a time, as a text reader meets them: `element` reads
// the next element into its field (an element past the last field is only counted), and `finish`
// judges how many there were.
class ElementReader {
 public:
  ElementReader(const Table& table, void* record) : table_(table), record_(record) {}
  Status element(const Value& v);
  Status finish() const;

 private:
  const Table& table_;
  void* record_;
  size_t count_ = 0;
};

// Reads the members of an object form (the tag, where there is one, already taken out) into the
// record, whose defaults are already in place.
Status read_members(const Table& table, std::span<const Member* const> members, void* record);
// Reads the elements of an array form (the tag, where there is one, already taken out).
Status read_elements(const Table& table, std::span<const Value> items, void* record);
// Reads a whole record value: object or array form, anything else a type error.
Status read_table(const Table& table, const Value& v, void* record);
// Writes the record's fields as members of the object being written, in table order.
Status write_fields(const Table& table, const void* record, json::Writer& w);

// ---- Variants ---------------------------------------------------------------------------------

// Everything the machinery does with one variant, by declaration index.
struct VariantCodec {
  size_t index;
  std::string_view wire;     // "capture_current"
  std::string_view message;  // "CaptureCurrent"
  bool isolation_exempt;
  void* (*copy)(const void* body);
  bool (*equal)(const void* a, const void* b);
  void (*destroy)(void* body);
  Status (*read_members)(std::span<const Member* const> members, Operation& out);
  Status (*read_items)(std::span<const Value> items, Operation& out);
  Status (*write_fields)(const void* body, json::Writer& w);
  const Table* (*table)();  // none for a unit variant
};

// The three parts of the variant table (operation_table_*.cc), 63 variants each.
inline constexpr size_t kVariantsPerPart = 63;
extern const VariantCodec kAccountVariants[kVariantsPerPart];
extern const VariantCodec kProjectVariants[kVariantsPerPart];
extern const VariantCodec kAgentVariants[kVariantsPerPart];

// REQUIRES: index < op::kVariantCount.
inline const VariantCodec& variant_codec(size_t index) {
  if (index < kVariantsPerPart) return kAccountVariants[index];
  if (index < 2 * kVariantsPerPart) return kProjectVariants[index - kVariantsPerPart];
  return kAgentVariants[index - 2 * kVariantsPerPart];
}

// The operation entries shared with the wrappers: an operation read from a buffered value (its
// tag may be an index) and an operation written as a whole object.
Result<Operation> read_operation_value(const Value& v, bool index_tags);
Status write_operation(const Operation& operation, json::Writer& w);

}  // namespace lanternwick::opjson
