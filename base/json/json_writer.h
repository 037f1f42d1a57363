// The exact compact JSON writer. It writes no whitespace; strings are escaped as JSON requires
// and no more (quotation mark and backslash with a backslash; control characters below U+0020 as
// \b \t \n \f \r or \u00XX with lower-case hex digits; everything else, the slash and non-ASCII
// characters included, unchanged); floats are written in the shortest form that reads back to
// the same value, a whole number keeping ".0" (32.0), and a non-finite float as null. Callers
// decide key order: records write their keys in declaration order, maps in ascending byte order.
// Thread-safety: one writer per thread; `write_value` is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick::json {

class Writer {
 public:
  Writer() = default;
  // A writer that appends to `buffer`, taken over with what it already holds; `take` gives it
  // back (a caller appends to its own buffer without a copy).
  explicit Writer(std::string buffer) : out_(std::move(buffer)) {}

  // From here on zero (and -0) is written with an exponent, "0e0" and "-0e0", the form of the
  // bytes a signature covers; store files and answers keep "0.0".
  Writer& zero_with_exponent() {
    zero_with_exponent_ = true;
    return *this;
  }

  // Containers. Commas between members and items are placed by the writer.
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member. REQUIRES: inside an object, before that member's value.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(int64_t n);
  Writer& unsigned_integer(uint64_t n);
  Writer& floating(double d);
  Writer& string(std::string_view s);
  // A whole tree: members in their stored order, floats by value (not their raw text).
  Writer& value(const Value& v);
  // Text that is already valid compact JSON, copied as it stands.
  Writer& raw(std::string_view json_text);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true once it holds a member or item.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool zero_with_exponent_ = false;
};

// Appends `s` to `out` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite float, with ".0" on whole numbers; zero as
// "0.0", or as "0e0" when `zero_with_exponent`.
void append_float(std::string& out, double d, bool zero_with_exponent = false);

// The compact text of a whole tree.
std::string write_value(const Value& v);

}  // namespace lanternwick::json
