// The strict JSON reader: parses one complete JSON text into a `json::Value` tree, keeping member
// order, repeated keys and number kinds. It refuses a leading byte-order mark, trailing
// characters after the value, invalid UTF-8, and nesting deeper than the caller's limit. Its
// error messages are for developers and logs; record readers replace them with their own text.
// The streamed reading hands the top-level value over piece by piece, with positions in its
// messages, for the readers of requests whose first fault must be the one reported.
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick::json {

struct ReadLimits {
  // The deepest nesting of arrays and objects accepted; the top-level value is depth 1.
  int max_depth = 128;
};

Result<Value> read_strict(std::string_view text, ReadLimits limits = {});

// Whether `read_strict` would accept `text`, found in one pass that builds no tree.
bool accepts_strict(std::string_view text, ReadLimits limits = {});

// What a streamed reading hands over of the top-level value, piece by piece as the text is read,
// for readers whose answer depends on what stands first: a member's name as soon as it is read
// (before its value), each member or element once its value is read, and the closing bracket.
// Each step may end the reading with a message.
class TopLevelVisitor {
 public:
  // The top-level value when it is neither an object nor an array.
  virtual Status scalar(Value value) = 0;
  // The top-level object (`object`) or array opens.
  virtual Status begin(bool object) = 0;
  // A member name of the top-level object, before its value is read.
  virtual Status key(const std::string& key) = 0;
  // The value of a top-level member, or a top-level element, opens an object or an array.
  virtual Status opens(bool object) = 0;
  // A member of the top-level object, or an element of the top-level array, once read.
  virtual Status member(std::string key, Value value) = 0;
  virtual Status element(Value value) = 0;
  // The top-level object or array closes.
  virtual Status end() = 0;

 protected:
  ~TopLevelVisitor() = default;
};

// Reads the one JSON value at the start of `text` (white space before it allowed) through
// `visitor` and answers the offset just past it; what follows is the caller's to judge
// (`check_trailing`). Refuses an empty text ("EOF while parsing a value"), malformed JSON, a
// byte-order mark, invalid UTF-8, and the opening of a level deeper than `max_depth` ("recursion
// limit exceeded"). Every error, the visitor's own included, ends with the position suffix of
// the point the reading had reached. The messages never quote the text.
Result<size_t> read_streamed(std::string_view text, int max_depth, TopLevelVisitor& visitor);

// "trailing characters" with its position when anything but white space follows `offset`.
Status check_trailing(std::string_view text, size_t offset);

// " at line L column C" for the point `offset` bytes into `text`: the line counted from 1, the
// column the number of bytes of that line up to the point.
std::string position_suffix(std::string_view text, size_t offset);

}  // namespace lanternwick::json
