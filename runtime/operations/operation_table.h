// Expands one part of the variant table (operation_variants.h) into field tables and
// `VariantCodec` rows. Included only by the three operation_table_*.cc sources.
#pragma once

#include "runtime/operations/operation_codec.h"

namespace lanternwick::opjson::table {

enum class Isolation { checked, exempt };

template <class V>
void* copy_body(const void* body) {
  return new V(*static_cast<const V*>(body));
}
template <class V>
bool equal_bodies(const void* a, const void* b) {
  return *static_cast<const V*>(a) == *static_cast<const V*>(b);
}
template <class V>
void destroy_body(void* body) {
  delete static_cast<V*>(body);
}

template <class V>
Status read_unit_members(std::span<const Member* const>, Operation& out) {
  out = Operation(V{});  // a unit variant ignores every member but the tag
  return {};
}
template <class V>
Status read_unit_items(std::span<const Value> items, Operation& out) {
  if (!items.empty()) return too_long(items.size(), 0);
  out = Operation(V{});
  return {};
}
inline Status write_no_fields(const void*, json::Writer&) { return {}; }

template <class V>
Status read_struct_members(std::span<const Member* const> members, Operation& out) {
  V variant{};
  LW_RETURN_IF_ERROR(read_members(table_of<V>(), members, &variant));
  out = Operation(std::move(variant));
  return {};
}
template <class V>
Status read_struct_items(std::span<const Value> items, Operation& out) {
  V variant{};
  LW_RETURN_IF_ERROR(read_elements(table_of<V>(), items, &variant));
  out = Operation(std::move(variant));
  return {};
}
template <class V>
Status write_struct_fields(const void* body, json::Writer& w) {
  return write_fields(table_of<V>(), body, w);
}
template <class V>
const Table* struct_table() {
  return &table_of<V>();
}

}  // namespace lanternwick::opjson::table

#define LW_TABLE_NONE_(...)
#define LW_TABLE_OF_STRUCT_(index, wire, Name, isolation, FIELDS)                        \
  template <>                                                                            \
  const Table& table_of<op::Name>() {                                                    \
    using R = op::Name;                                                                  \
    static const FieldSpec fields[] = {FIELDS};                                          \
    static const Table table{"struct variant Operation::" #Name, Unknown::strict, fields}; \
    return table;                                                                        \
  }
#define LW_CODEC_OF_UNIT_(index, wire, Name, isolation)                                     \
  VariantCodec{index, #wire, #Name, table::Isolation::isolation == table::Isolation::exempt, \
               &table::copy_body<op::Name>, &table::equal_bodies<op::Name>,                  \
               &table::destroy_body<op::Name>, &table::read_unit_members<op::Name>,          \
               &table::read_unit_items<op::Name>, &table::write_no_fields, nullptr},
#define LW_CODEC_OF_STRUCT_(index, wire, Name, isolation, FIELDS)                           \
  VariantCodec{index, #wire, #Name, table::Isolation::isolation == table::Isolation::exempt, \
               &table::copy_body<op::Name>, &table::equal_bodies<op::Name>,                  \
               &table::destroy_body<op::Name>, &table::read_struct_members<op::Name>,        \
               &table::read_struct_items<op::Name>, &table::write_struct_fields<op::Name>,   \
               &table::struct_table<op::Name>},
#define LW_INDEX_OF_ROW_(index, ...) index,

// Defines the field tables of one part and its array of rows, checking that the part holds the
// 63 variants from `first` on, in order.
#define LW_EXPAND_VARIANT_PART_(PART, rows, first)                                        \
  PART(LW_TABLE_NONE_, LW_TABLE_OF_STRUCT_, LW_FIELD_SPEC_, LW_TABLE_NONE_)               \
  const VariantCodec rows[kVariantsPerPart] = {                                           \
      PART(LW_CODEC_OF_UNIT_, LW_CODEC_OF_STRUCT_, LW_TABLE_NONE_, LW_TABLE_NONE_)};       \
  namespace {                                                                             \
  constexpr size_t kIndices[] = {                                                         \
      PART(LW_INDEX_OF_ROW_, LW_INDEX_OF_ROW_, LW_TABLE_NONE_, LW_TABLE_NONE_)};           \
  constexpr bool in_order() {                                                             \
    for (size_t i = 0; i < std::size(kIndices); ++i) {                                    \
      if (kIndices[i] != (first) + i) return false;                                       \
    }                                                                                     \
    return std::size(kIndices) == kVariantsPerPart;                                       \
  }                                                                                       \
  static_assert(in_order(), "the rows of a part stand in declaration order");            \
  }
