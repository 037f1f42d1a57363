// Plain HTTP values shared by the server and the client: header fields exactly as they travelled
// (names in their received case, repeated fields kept in order, values byte for byte after the
// surrounding whitespace the grammar allows), and a streamed body source.
// Thread-safety: plain values; a `BodySource` is read by one task at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "async/async_runtime.h"

namespace lanternwick {

struct HttpField {
  std::string name;
  std::string value;
  friend bool operator==(const HttpField&, const HttpField&) = default;
};

class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpField> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.push_back(HttpField{std::move(name), std::move(value)}); }
  // The same from text the caller only views (a parser's bytes, another list's field): copied
  // once, straight into place.
  void add_copy(std::string_view name, std::string_view value) {
    HttpField& field = fields_.emplace_back();
    field.name.assign(name);
    field.value.assign(value);
  }
  void reserve(size_t fields) { fields_.reserve(fields); }
  // Names compare without regard to ASCII case.
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  size_t count(std::string_view name) const;
  void remove(std::string_view name);
  const std::vector<HttpField>& fields() const { return fields_; }

 private:
  std::vector<HttpField> fields_;
};

bool http_name_equals(std::string_view a, std::string_view b);

// The field names the "connection" fields list, over all of them, trimmed and as written: the
// hop-by-hop fields a proxy drops. `name_listed` compares without regard to ASCII case.
std::vector<std::string_view> connection_listed_names(const HttpHeaders& headers);
bool name_listed(const std::vector<std::string_view>& names, std::string_view name);

// True when a Host field of the raw request head (request line to blank line, as received)
// carries white space inside its value: anywhere after the value's first byte, trailing white
// space included. The white space between the colon and the value is the field's separator and
// does not count. One scan of the head; comparing the value itself is the caller's.
bool host_field_has_white_space(std::string_view raw_head);

// One frame of a streamed body as its source lends it: pieces of the source's own memory, to be
// sent in this order, valid until the source is next called or goes. No pieces: the body ended.
using BodyFrame = std::span<const std::string_view>;

size_t frame_size(BodyFrame frame);
void append_frame(std::string& text, BodyFrame frame);

// A streamed body, frame by frame; a frame never holds an empty piece. An error ends the stream.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<Result<BodyFrame>> next() = 0;
  // The next frame as `next()` would give it, when that needs no wait (the source holds it
  // already, or it is the end): a plain call, without a coroutine for each source in a chain of
  // them. Nothing when only `next()` can give it; the source is then as it was.
  virtual std::optional<Result<BodyFrame>> next_at_once() { return std::nullopt; }
  // True when the next `next()` gives the end at once, without waiting for anything; a writer
  // then sends the last frame and the body's end together.
  virtual bool ended() const { return false; }
};

// Lends frames that a source makes as strings: holds the newest until the next one. The text
// must not be empty (no pieces is the body's end).
class HeldFrame {
 public:
  BodyFrame lend(std::string text);

 private:
  std::string text_;
  std::string_view piece_;
};

}  // namespace lanternwick
