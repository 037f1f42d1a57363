// The value side of `Operation` (copy, move, destruction, comparison) and the facts of each
// variant, all through the codec table: kept apart from operation.h's module so that the codecs,
// which need the operation's types, and the operation, which needs the codecs, form no circle.
#include "runtime/operations/operation.h"

#include <array>

#include "runtime/operations/operation_codec.h"

namespace lanternwick {

using opjson::variant_codec;

Operation::Operation() : index_(op::IndexOf<op::Snapshot>::value), body_(new op::Snapshot{}) {}

Operation::Operation(const Operation& other)
    : index_(other.index_),
      body_(other.body_ ? variant_codec(other.index_).copy(other.body_) : nullptr) {}

Operation& Operation::operator=(const Operation& other) {
  if (this != &other) *this = Operation(other);
  return *this;
}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    if (body_) variant_codec(index_).destroy(body_);
    index_ = other.index_;
    body_ = other.body_;
    other.body_ = nullptr;
  }
  return *this;
}

Operation::~Operation() {
  if (body_) variant_codec(index_).destroy(body_);
}

bool operator==(const Operation& a, const Operation& b) {
  if (!a.body_ || !b.body_) return !a.body_ && !b.body_;
  return a.index_ == b.index_ && variant_codec(a.index_).equal(a.body_, b.body_);
}

namespace op {

const VariantFacts& variant_facts(size_t index) {
  static const std::array<VariantFacts, kVariantCount> facts = [] {
    std::array<VariantFacts, kVariantCount> all{};
    for (size_t i = 0; i < kVariantCount; ++i) {
      const opjson::VariantCodec& codec = variant_codec(i);
      const opjson::Table* table = codec.table ? codec.table() : nullptr;
      all[i] = VariantFacts{codec.wire, codec.message, table ? table->fields.size() : 0,
                            table ? opjson::least_elements(*table) : 0, codec.isolation_exempt};
    }
    return all;
  }();
  return facts[index];
}

std::optional<size_t> variant_index(std::string_view wire_name) {
  for (size_t i = 0; i < kVariantCount; ++i) {
    if (variant_codec(i).wire == wire_name) return i;
  }
  return std::nullopt;
}

}  // namespace op

bool is_isolation_exempt(const Operation& operation) {
  return opjson::variant_codec(operation.index()).isolation_exempt;
}

}  // namespace lanternwick
