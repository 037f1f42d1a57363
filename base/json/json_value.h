// A small JSON document tree as the strict reader builds it. Unlike a general JSON library it
// keeps what the store's readers must judge: every object member in order with repeated keys
// kept, the kind of each number (signed, unsigned or floating) and a floating number's raw text.
// Plain value type; safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternwick::json {

enum class Kind { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };

// The word for a kind in messages meant for developers ("null", "boolean", "integer", ...).
std::string_view kind_name(Kind kind);

struct Member;

class Value {
 public:
  // A float keeps the exact text it was read from; one built in code has an empty `raw`.
  struct Float {
    double value = 0;
    std::string raw;
  };
  using Items = std::vector<Value>;
  using Members = std::vector<Member>;

  Value() = default;  // null
  static Value null();
  static Value boolean(bool b);
  static Value signed_integer(int64_t n);    // the reader uses this for negative integers
  static Value unsigned_integer(uint64_t n); // ... and this for integers without a minus sign
  static Value floating(double d, std::string raw = {});
  static Value string(std::string s);
  // Empty forms are overloads, not default arguments: `Member` is still incomplete here.
  static Value array();
  static Value array(Items items);
  static Value object();
  static Value object(Members members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_integer() const { return kind() == Kind::signed_integer || kind() == Kind::unsigned_integer; }
  bool is_number() const { return is_integer() || kind() == Kind::floating; }

  // Accessors. REQUIRES: the value is of the kind named.
  bool as_bool() const;
  const std::string& as_string() const;
  const Items& items() const;
  Items& items();
  const Members& members() const;
  Members& members();
  const Float& as_float() const;

  // Integer views. Each gives false when the value is not an integer or is out of range.
  bool get_i64(int64_t& out) const;
  bool get_u64(uint64_t& out) const;
  // Any number as a double (an integer converted to the nearest double); false for other kinds.
  bool get_double(double& out) const;

  // The first member with this key, or null when there is none. REQUIRES: is_object().
  const Value* find(std::string_view key) const;
  // How many members carry this key. REQUIRES: is_object().
  size_t count(std::string_view key) const;

  // Structural equality; floats compare by value, not by raw text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, Float, std::string, Items, Members>;
  Storage storage_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once `Member` is complete: building a null value instantiates the variant's destructor.
inline Value Value::null() { return Value(); }

// The first member of `object` with this key; null when `object` is not an object or has none.
Value* find_member(Value& object, std::string_view key);
// True when some key of `object` is given more than once. REQUIRES: object.is_object().
bool has_repeated_key(const Value& object);
// Replaces the first member of `object` with this key, or appends one. REQUIRES: object.is_object().
void put_member(Value& object, std::string_view key, Value value);

}  // namespace lanternwick::json
