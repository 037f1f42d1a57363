#include "runtime/operations/operation_json.h"

#include <optional>
#include <vector>

#include "base/json/json_reader.h"
#include "runtime/operations/operation_codec.h"

namespace lanternwick {
namespace opjson {

namespace {

const std::string& unknown_variant_suffix() {
  static const std::string text = [] {
    std::vector<std::string_view> names;
    for (size_t i = 0; i < op::kVariantCount; ++i) names.push_back(variant_codec(i).wire);
    return ", expected " + name_list(names);
  }();
  return text;
}

Result<size_t> read_operation_tag(const Value& tag, bool index_tags) {
  if (tag.is_string()) {
    if (auto index = op::variant_index(tag.as_string())) return *index;
    return Error{"unknown variant `" + tag.as_string() + "`" + unknown_variant_suffix()};
  }
  // -0 is a floating-point number, never the index 0.
  uint64_t n = 0;
  if (index_tags && !is_minus_zero(tag) && tag.is_integer() && tag.get_u64(n)) {
    if (n >= op::kVariantCount) {
      return Error{"invalid value: integer `" + std::to_string(n) +
                   "`, expected variant index 0 <= i < 189"};
    }
    return static_cast<size_t>(n);
  }
  return type_error(tag, "variant identifier");
}

// The request text's top level as the reader meets it: the tag is resolved where it stands,
// before the members after it are read, and every other member or element is kept for the
// variant's reader, which runs once the text's operation has closed.
class OperationText final : public json::TopLevelVisitor {
 public:
  Status scalar(Value value) override { return type_error(value, "internally tagged enum Operation"); }
  Status begin(bool object) override {
    object_form_ = object;
    return {};
  }
  Status key(const std::string& key) override {
    tag_next_ = key == "operation";
    if (tag_next_ && index_) return Error{"duplicate field `operation`"};
    return {};
  }
  Status opens(bool object) override {
    if (!(object_form_ ? tag_next_ : !index_)) return {};
    return Error{std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected variant identifier"};
  }
  Status member(std::string key, Value value) override {
    if (!tag_next_) {
      members_.push_back(Member{std::move(key), std::move(value)});
      return {};
    }
    tag_next_ = false;
    return take_tag(value);
  }
  Status element(Value value) override {
    if (!index_) return take_tag(value);
    items_.push_back(std::move(value));
    return {};
  }
  Status end() override {
    if (!index_) return Error{"missing field `operation`"};
    return {};
  }

  // The variant's reader, given what the text held beside the tag. REQUIRES: the text was read.
  Result<Operation> operation() const {
    Operation out;
    const VariantCodec& codec = variant_codec(*index_);
    if (!object_form_) {
      LW_RETURN_IF_ERROR(codec.read_items(items_, out));
      return out;
    }
    std::vector<const Member*> rest;
    rest.reserve(members_.size());
    for (const Member& m : members_) rest.push_back(&m);
    LW_RETURN_IF_ERROR(codec.read_members(rest, out));
    return out;
  }

 private:
  Status take_tag(const Value& tag) {
    LW_ASSIGN_OR_RETURN(index_, read_operation_tag(tag, false));
    return {};
  }

  bool object_form_ = true;
  bool tag_next_ = false;
  std::optional<size_t> index_;
  std::vector<Member> members_;
  std::vector<Value> items_;
};

}  // namespace

Result<Operation> read_operation_value(const Value& v, bool index_tags) {
  Operation out;
  if (v.is_object()) {
    std::optional<size_t> index;
    std::vector<const Member*> rest;
    rest.reserve(v.members().size());
    for (const Member& m : v.members()) {
      if (m.key != "operation") {
        rest.push_back(&m);
        continue;
      }
      // The tag is resolved where it stands, before the members after it.
      if (index) return Error{"duplicate field `operation`"};
      LW_ASSIGN_OR_RETURN(index, read_operation_tag(m.value, index_tags));
    }
    if (!index) return Error{"missing field `operation`"};
    LW_RETURN_IF_ERROR(variant_codec(*index).read_members(rest, out));
    return out;
  }
  if (v.is_array()) {
    if (v.items().empty()) return Error{"missing field `operation`"};
    LW_ASSIGN_OR_RETURN(size_t index, read_operation_tag(v.items()[0], index_tags));
    LW_RETURN_IF_ERROR(variant_codec(index).read_items(std::span<const Value>(v.items()).subspan(1), out));
    return out;
  }
  return type_error(v, "internally tagged enum Operation");
}

Status write_operation(const Operation& operation, json::Writer& w) {
  if (operation.empty()) return Error{"The operation holds no variant."};
  const VariantCodec& codec = variant_codec(operation.index());
  w.begin_object();
  w.key("operation").string(codec.wire);
  LW_RETURN_IF_ERROR(codec.write_fields(operation.body(), w));
  w.end_object();
  return {};
}

}  // namespace opjson

Result<Operation> parse_operation(std::string_view text) {
  // The operation's own object or array is the first level; a 128th level is refused. The faults
  // of the text carry their place in it; those of the variant's reader carry none.
  opjson::OperationText visitor;
  LW_ASSIGN_OR_RETURN(size_t end, json::read_streamed(text, 127, visitor));
  LW_ASSIGN_OR_RETURN(Operation operation, visitor.operation());
  LW_RETURN_IF_ERROR(json::check_trailing(text, end));
  return operation;
}

Result<Operation> deserialize_operation(const json::Value& value) {
  return opjson::read_operation_value(value, true);
}

Status write_operation_json(const Operation& operation, std::string& out) {
  // The writer appends to the caller's own buffer, which it hands back when done.
  json::Writer w(std::move(out));
  Status status = opjson::write_operation(operation, w);
  out = std::move(w).take();
  return status;
}

Result<std::string> operation_to_json(const Operation& operation) {
  std::string text;
  text.reserve(128);
  LW_RETURN_IF_ERROR(write_operation_json(operation, text));
  return text;
}

std::optional<std::string> check_isolation_reveal(const Operation& operation) {
  auto text = operation_to_json(operation);
  if (!text.ok()) return std::nullopt;  // an operation that cannot be written is not refused
  if (text->find(kHiddenNameMarker) == std::string::npos) return std::nullopt;
  return std::string(kHiddenNameRefusal);
}

}  // namespace lanternwick
