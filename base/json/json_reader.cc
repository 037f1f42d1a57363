#include "base/json/json_reader.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lanternwick::json {
namespace {

using nlohmann::json;

// The parser's input: the text's bytes, read through an iterator that records how far the
// parser has taken it, in a place that all its copies share.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// A streamed reading: the visitor, how far the parser has read, and where the reading ended.
struct Stream {
  TopLevelVisitor* visitor;
  const char* begin;
  const char* end;
  const char* reached;
  bool finished = false;
  size_t finished_at = 0;
  size_t error_at = 0;
};

// Builds the tree from nlohmann's SAX events. Containers under construction are kept on a
// stack of pointers: a container's own storage only grows while it is on top of the stack, so
// the pointers to it and to its ancestors stay valid. The parser itself does not recurse, and
// the depth is checked as each container opens, so a deep input costs no deep call stack.
// With a stream, the top level's members and elements go to the visitor instead of the tree.
class TreeBuilder {
 public:
  TreeBuilder(int max_depth, Stream* stream) : max_depth_(max_depth), stream_(stream) {}

  bool null() { return add(Value::null(), false); }
  bool boolean(bool b) { return add(Value::boolean(b), false); }
  // nlohmann reports an integer with a minus sign here, "-0" included (kept as signed 0).
  bool number_integer(json::number_integer_t n) { return add(Value::signed_integer(n), true); }
  bool number_unsigned(json::number_unsigned_t n) { return add(Value::unsigned_integer(n), true); }
  bool number_float(json::number_float_t d, const json::string_t& raw) {
    return add(Value::floating(d, raw), true);
  }
  bool string(json::string_t& s) { return add(Value::string(std::move(s)), false); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object(), true); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    if (stream_ && stack_.size() == 1) return visited(stream_->visitor->key(pending_key_), here(false));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array(), false); }
  bool end_array() { return close(); }

  // nlohmann's own message quotes the text around the fault, which may be a secret; ours gives
  // the position alone.
  bool parse_error(std::size_t position, const std::string&, const json::exception& fault) {
    if (!stream_) return fail("JSON text is malformed near byte " + std::to_string(position));
    return fail(syntax_message(fault), here(false));
  }

  const std::string& error() const { return error_; }
  Value take() && { return std::move(root_); }

 private:
  bool fail(std::string message, size_t at = 0) {
    if (error_.empty()) {
      error_ = std::move(message);
      if (stream_) stream_->error_at = at;
    }
    return false;
  }

  bool visited(const Status& status, size_t at) { return status.ok() || fail(status.message(), at); }

  // How far the reading has come. The parser reads one byte past a number before it hands the
  // number over; that byte is not yet read.
  size_t here(bool number) const {
    size_t offset = static_cast<size_t>(stream_->reached - stream_->begin);
    const bool ended_on_digit = stream_->reached == stream_->end && offset > 0 &&
                                stream_->begin[offset - 1] >= '0' && stream_->begin[offset - 1] <= '9';
    return number && !ended_on_digit ? offset - 1 : offset;
  }

  std::string syntax_message(const json::exception& fault) const {
    const std::string_view what = fault.what();  // consulted for its own words, never copied
    if (fault.id == 406) return "number out of range";
    if (what.find("missing closing quote") != std::string_view::npos) return "EOF while parsing a string";
    if (what.find("unexpected end of input") != std::string_view::npos) {
      if (stack_.empty()) return "EOF while parsing a value";
      return stack_.back()->is_object() ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    // After a member or an element only a comma or the closing bracket may follow. The context
    // comes before any text of the input in the parser's words, and what it expected last.
    constexpr std::string_view kContext = "syntax error while parsing ";
    const size_t context = what.find(kContext);
    if (context != std::string_view::npos) {
      const std::string_view rest = what.substr(context + kContext.size());
      if (rest.starts_with("object - ") && rest.ends_with("; expected '}'")) return "expected `,` or `}`";
      if (rest.starts_with("array - ") && rest.ends_with("; expected ']'")) return "expected `,` or `]`";
    }
    return "invalid JSON";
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

  bool add(Value v, bool number) {
    if (stream_ && stack_.empty()) {
      const size_t at = here(number);
      if (!visited(stream_->visitor->scalar(std::move(v)), at)) return false;
      return finish(at);
    }
    if (stream_ && stack_.size() == 1) return hand_over(std::move(v), here(number));
    place(std::move(v));
    return true;
  }

  bool open(Value container, bool object) {
    if (static_cast<int>(stack_.size()) + 1 > max_depth_) {
      if (stream_) return fail("recursion limit exceeded", here(false));
      return fail("JSON nesting is deeper than " + std::to_string(max_depth_) + " levels");
    }
    if (stream_ && stack_.empty() && !visited(stream_->visitor->begin(object), here(false))) return false;
    if (stream_ && stack_.size() == 1 && !visited(stream_->visitor->opens(object), here(false))) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (!stream_) return true;
    if (stack_.empty()) {
      const size_t at = here(false);
      return visited(stream_->visitor->end(), at) && finish(at);
    }
    if (stack_.size() > 1) return true;
    // A member or element of the top level closed: it leaves the tree for the visitor.
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      Value item = std::move(parent.items().back());
      parent.items().pop_back();
      return visited(stream_->visitor->element(std::move(item)), here(false));
    }
    Member member = std::move(parent.members().back());
    parent.members().pop_back();
    return visited(stream_->visitor->member(std::move(member.key), std::move(member.value)), here(false));
  }

  bool hand_over(Value v, size_t at) {
    if (stack_.back()->is_array()) return visited(stream_->visitor->element(std::move(v)), at);
    std::string key = std::move(pending_key_);
    pending_key_.clear();
    return visited(stream_->visitor->member(std::move(key), std::move(v)), at);
  }

  // The top-level value is read: the parser stops here, and the rest of the text is the caller's.
  bool finish(size_t at) {
    stream_->finished = true;
    stream_->finished_at = at;
    return false;
  }

  int max_depth_;
  Stream* stream_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

// The strict reader's grammar and depth, with nothing kept of what is read.
class GrammarCheck {
 public:
  explicit GrammarCheck(int max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  bool open() { return ++depth_ <= max_depth_; }
  bool close() {
    --depth_;
    return true;
  }

  int max_depth_;
  int depth_ = 0;
};

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value> read_strict(std::string_view text, ReadLimits limits) {
  // nlohmann skips a leading byte-order mark silently; the files we read must not carry one.
  if (starts_with_bom(text)) return Error{"JSON text begins with a byte-order mark"};
  TreeBuilder builder(limits.max_depth, nullptr);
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

bool accepts_strict(std::string_view text, ReadLimits limits) {
  if (starts_with_bom(text)) return false;
  GrammarCheck check(limits.max_depth);
  try {
    return json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

Result<size_t> read_streamed(std::string_view text, int max_depth, TopLevelVisitor& visitor) {
  // A byte-order mark is no JSON white space; nlohmann would skip it.
  if (starts_with_bom(text)) return Error{"invalid JSON" + position_suffix(text, 1)};
  const char* begin = text.data();
  const char* end = begin + text.size();
  Stream stream{&visitor, begin, end, begin};
  TreeBuilder builder(max_depth, &stream);
  try {
    json::sax_parse(CountingIterator(begin, &stream.reached), CountingIterator(end, &stream.reached), &builder,
                    json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return Error{"JSON text could not be read"};
  }
  if (!builder.error().empty()) return Error{builder.error() + position_suffix(text, stream.error_at)};
  if (!stream.finished) return Error{"JSON text could not be read"};
  return stream.finished_at;
}

Status check_trailing(std::string_view text, size_t offset) {
  for (size_t i = offset; i < text.size(); ++i) {
    if (!is_white_space(text[i])) return Error{"trailing characters" + position_suffix(text, i + 1)};
  }
  return {};
}

std::string position_suffix(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace lanternwick::json
