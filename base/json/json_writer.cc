#include "base/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <string>

namespace lanternwick::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The shortest form that reads back to the same double: plain notation with a point for a
// magnitude from 1e-5 up to below 1e16 (and for zero unless `zero_with_exponent`), otherwise an
// exponent with neither a plus sign nor leading zeros (1e16, 2.5e-7, 0e0). Signed bytes are these
// exact texts, so the form is fixed.
void append_float(std::string& out, double d, bool zero_with_exponent) {
  char buf[400];
  const double magnitude = std::fabs(d);
  const bool plain = magnitude == 0 ? !zero_with_exponent : (magnitude >= 1e-5 && magnitude < 1e16);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (plain) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  const size_t e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  has_items_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  has_items_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::unsigned_integer(uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::floating(double d) {
  before_value();
  if (std::isfinite(d)) {
    append_float(out_, d, zero_with_exponent_);
  } else {
    out_ += "null";
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return boolean(v.as_bool());
    case Kind::signed_integer: {
      int64_t n = 0;
      v.get_i64(n);
      return integer(n);
    }
    case Kind::unsigned_integer: {
      uint64_t n = 0;
      v.get_u64(n);
      return unsigned_integer(n);
    }
    case Kind::floating: return floating(v.as_float().value);
    case Kind::string: return string(v.as_string());
    case Kind::array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      return end_array();
    case Kind::object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

std::string write_value(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}

}  // namespace lanternwick::json
