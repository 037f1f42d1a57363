#include "base/json/json_reader.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lanternwick::json {
namespace {

using nlohmann::json;

// Builds the tree from nlohmann's SAX events. Containers under construction are kept on a
// stack of pointers: a container's own storage only grows while it is on top of the stack, so
// the pointers to it and to its ancestors stay valid. The parser itself does not recurse, and
// the depth is checked as each container opens, so a deep input costs no deep call stack.
class TreeBuilder {
 public:
  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  // nlohmann reports an integer with a minus sign here, "-0" included (kept as signed 0).
  bool number_integer(json::number_integer_t n) { return add(Value::signed_integer(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return add(Value::unsigned_integer(n)); }
  bool number_float(json::number_float_t d, const json::string_t& raw) {
    return add(Value::floating(d, raw));
  }
  bool string(json::string_t& s) { return add(Value::string(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // nlohmann's own message quotes the text around the fault, which may be a secret; ours gives
  // the byte position alone.
  bool parse_error(std::size_t position, const std::string&, const json::exception&) {
    return fail("JSON text is malformed near byte " + std::to_string(position));
  }

  const std::string& error() const { return error_; }
  Value take() && { return std::move(root_); }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Places `v` where the next value belongs and returns where it now lives.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.items().push_back(std::move(v));
      return &parent.items().back();
    }
    parent.members().push_back(Member{std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return &parent.members().back().value;
  }

  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (static_cast<int>(stack_.size()) + 1 > max_depth_) {
      return fail("JSON nesting is deeper than " + std::to_string(max_depth_) + " levels");
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  int max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace

Result<Value> read_strict(std::string_view text, ReadLimits limits) {
  // nlohmann skips a leading byte-order mark silently; the files we read must not carry one.
  if (starts_with_bom(text)) return Error{"JSON text begins with a byte-order mark"};
  TreeBuilder builder(limits.max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return Error{"JSON text could not be read"};
  }
  if (!ok) {
    return Error{builder.error().empty() ? std::string("JSON text could not be read") : builder.error()};
  }
  return std::move(builder).take();
}

}  // namespace lanternwick::json
