// `Operation`, the one request type of the account service: a tagged union of 189 variants, one
// struct per variant in namespace `op` (fields as the variant table in operation_variants.h gives
// them), plus the facts every variant has (index, wire name, message name, the least length of its
// array form, the isolation exemption). Reading and writing the JSON form: operation_json.h.
// Value type with value equality (the variant lives on the heap, so that this header stays cheap
// to compile); safe to copy and move between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/records/chain_records.h"
#include "base/json/json_value.h"
#include "core/records/policy_records.h"
#include "runtime/operations/operation_records.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {

namespace op {

inline constexpr size_t kVariantCount = 189;

// The declaration index of a variant struct, `IndexOf<op::Remove>::value`.
template <class V>
struct IndexOf {};

// What every variant has, by declaration index.
struct VariantFacts {
  std::string_view wire_name;     // "capture_current"
  std::string_view message_name;  // "CaptureCurrent"
  size_t field_count;
  size_t least;  // the fewest field elements its array form may hold
  bool isolation_exempt;
};
// REQUIRES: index < kVariantCount.
const VariantFacts& variant_facts(size_t index);
// The declaration index of a wire name (exact, case-sensitive), or none.
std::optional<size_t> variant_index(std::string_view wire_name);

}  // namespace op

// One operation: exactly one of the 189 variant structs. A moved-from operation is empty (it
// holds no variant) until something is assigned to it.
class Operation {
 public:
  Operation();  // `snapshot`
  template <class V, class = decltype(op::IndexOf<V>::value)>
  Operation(V variant) : index_(op::IndexOf<V>::value), body_(new V(std::move(variant))) {}
  Operation(const Operation& other);
  Operation(Operation&& other) noexcept : index_(other.index_), body_(other.body_) {
    other.body_ = nullptr;
  }
  Operation& operator=(const Operation& other);
  Operation& operator=(Operation&& other) noexcept;
  ~Operation();

  // The declaration index, 0 to 188.
  size_t index() const { return index_; }
  std::string_view wire_name() const { return op::variant_facts(index_).wire_name; }
  bool empty() const { return body_ == nullptr; }

  template <class V>
  bool is() const {
    return body_ && index_ == op::IndexOf<V>::value;
  }
  template <class V>
  const V* get() const {
    return is<V>() ? static_cast<const V*>(body_) : nullptr;
  }
  template <class V>
  V* get() {
    return is<V>() ? static_cast<V*>(body_) : nullptr;
  }
  // The variant struct of `index()`, for code that dispatches on the index itself.
  const void* body() const { return body_; }

  friend bool operator==(const Operation& a, const Operation& b);

 private:
  size_t index_;
  void* body_;
};

namespace op {

using Inner = Operation;
using ChainScope = ::lanternwick::ChainScope;
using Executor = ::lanternwick::Executor;
using RotationPolicy = ::lanternwick::RotationPolicy;

#define LW_OP_MEMBER_(key, type, codec, presence, omit, init) type key = type init;
#define LW_OP_HIDDEN_(name, type) type name{};
#define LW_OP_UNIT_(index, wire, Name, isolation)                 \
  struct Name {                                                   \
    friend bool operator==(const Name&, const Name&) = default;   \
  };                                                              \
  template <>                                                     \
  struct IndexOf<Name> {                                          \
    static constexpr size_t value = index;                        \
  };
#define LW_OP_STRUCT_(index, wire, Name, isolation, FIELDS)       \
  struct Name {                                                   \
    FIELDS                                                        \
    friend bool operator==(const Name&, const Name&) = default;   \
  };                                                              \
  template <>                                                     \
  struct IndexOf<Name> {                                          \
    static constexpr size_t value = index;                        \
  };
LW_OPERATION_VARIANTS(LW_OP_UNIT_, LW_OP_STRUCT_, LW_OP_MEMBER_, LW_OP_HIDDEN_)
#undef LW_OP_UNIT_
#undef LW_OP_STRUCT_
#undef LW_OP_MEMBER_
#undef LW_OP_HIDDEN_

}  // namespace op

// True for the 45 variants that the operation entries neither check for hidden names nor redact.
bool is_isolation_exempt(const Operation& operation);

}  // namespace lanternwick
