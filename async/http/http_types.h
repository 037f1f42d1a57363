// Plain HTTP values shared by the server and the client: header fields exactly as they travelled
// (names in their received case, repeated fields kept in order, values byte for byte after the
// surrounding whitespace the grammar allows), and a streamed body source.
// Thread-safety: plain values; a `BodySource` is read by one task at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "async/async_runtime.h"

namespace lanternwick {

// Whether `a` and `b`, of the same size, are the same name without regard to ASCII case.
bool http_same_size_names_equal(const char* a, const char* b, size_t size);

// Compares two field names without regard to ASCII case. Most names differ in length or in
// their first byte, which is told here without a call.
inline bool http_name_equals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return lower(a[0]) == lower(b[0]) && http_same_size_names_equal(a.data(), b.data(), a.size());
}

// A field as its own value, for building lists and comparing them.
struct HttpField {
  std::string name;
  std::string value;
  HttpField() = default;
  HttpField(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  HttpField(struct HttpFieldView view);
  friend bool operator==(const HttpField&, const HttpField&) = default;
};

// A field of a list as the list lends it: views of the list's own text, valid until the list is
// next changed or goes.
struct HttpFieldView {
  std::string_view name;
  std::string_view value;
  friend bool operator==(const HttpFieldView&, const HttpFieldView&) = default;
};

inline HttpField::HttpField(HttpFieldView view) : name(view.name), value(view.value) {}

// Header fields in order, their names and values copied back to back into one text: a list
// costs two allocations however many fields it holds, and a cleared list keeps its room for the
// next head (a kept-alive connection's requests reuse one).
class HttpHeaders {
 public:
  class Fields;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpField> fields);

  // The name and value are copied into the list's text; they may view the list itself. Inline
  // while the room holds them: every field of every head is added so.
  void add(std::string_view name, std::string_view value) {
    const size_t at = text_.size();
    if (text_.capacity() - at < name.size() + value.size()) return add_joined(name, {value});
    text_.put(name);
    text_.put(value);
    name_lengths_ |= length_bit(name.size());
    slots_.push_back(
        Slot{static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())});
  }
  // A field whose value is `pieces` joined, copied straight into place.
  void add_joined(std::string_view name, std::initializer_list<std::string_view> pieces);
  // Room for `fields` fields and `text_bytes` bytes of names and values.
  void reserve(size_t fields, size_t text_bytes = 0);
  // Drops every field and keeps the room.
  void clear();
  // Names compare without regard to ASCII case.
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  size_t count(std::string_view name) const;
  void remove(std::string_view name);
  Fields fields() const;
  // Bytes of memory the list holds (text and index).
  size_t capacity_bytes() const;

 private:
  // A field's name starts at `at` in `text_`, its value right after.
  struct Slot {
    uint32_t at;
    uint32_t name_size;
    uint32_t value_size;
  };
  std::string_view name_of(const Slot& slot) const { return {text_.data() + slot.at, slot.name_size}; }
  HttpFieldView view(const Slot& slot) const {
    return {name_of(slot), std::string_view(text_.data() + slot.at + slot.name_size, slot.value_size)};
  }
  // Whether the slot's name is `name`, without regard to ASCII case.
  bool named(const Slot& slot, std::string_view name) const { return http_name_equals(name_of(slot), name); }
  // The lengths of the names in the list, a bit each (the last bit for every length from 63 on):
  // most names asked for are of a length no field has, and are told absent without a look at the
  // fields. A removed field leaves its bit.
  static uint64_t length_bit(size_t size) { return uint64_t{1} << (size < 63 ? size : 63); }
  bool may_hold(std::string_view name) const { return (name_lengths_ & length_bit(name.size())) != 0; }

  // The names and values back to back in room of their own: a piece is copied straight into
  // place, with no terminating byte to keep and no check of the room for each piece.
  class Text {
   public:
    Text() = default;
    Text(const Text& other);
    Text& operator=(const Text& other);
    Text(Text&& other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Text& operator=(Text&& other) noexcept;
    const char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // Room for `bytes` in all, keeping the text.
    void reserve(size_t bytes);
    void clear() { size_ = 0; }
    // REQUIRES: the room holds `piece` after the text.
    void put(std::string_view piece) {
      if (piece.empty()) return;
      std::memcpy(bytes_.get() + size_, piece.data(), piece.size());
      size_ += piece.size();
    }

   private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };
  Text text_;
  std::vector<Slot> slots_;
  uint64_t name_lengths_ = 0;

 public:
  // The fields in order, as views (see `HttpFieldView`).
  class Fields {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = HttpFieldView;
      using difference_type = std::ptrdiff_t;
      using reference = HttpFieldView;
      using pointer = void;
      iterator() = default;
      iterator(const HttpHeaders* list, const Slot* at) : list_(list), at_(at) {}
      HttpFieldView operator*() const { return list_->view(*at_); }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        ++at_;
        return was;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

     private:
      const HttpHeaders* list_ = nullptr;
      const Slot* at_ = nullptr;
    };
    using const_iterator = iterator;

    explicit Fields(const HttpHeaders& list) : list_(&list) {}
    iterator begin() const { return {list_, list_->slots_.data()}; }
    iterator end() const { return {list_, list_->slots_.data() + list_->slots_.size()}; }
    size_t size() const { return list_->slots_.size(); }
    bool empty() const { return list_->slots_.empty(); }
    HttpFieldView operator[](size_t i) const { return list_->view(list_->slots_[i]); }
    friend bool operator==(const Fields& a, const std::vector<HttpField>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < b.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
      }
      return true;
    }

   private:
    const HttpHeaders* list_;
  };
};

inline HttpHeaders::Fields HttpHeaders::fields() const { return Fields(*this); }

// The field names the "connection" fields list, over all of them, trimmed and as written: the
// hop-by-hop fields a proxy drops. `name_listed` compares without regard to ASCII case.
std::vector<std::string_view> connection_listed_names(const HttpHeaders& headers);
bool name_listed(const std::vector<std::string_view>& names, std::string_view name);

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

// The rest of `source` as one text, or none when it breaks off or would pass `limit` bytes.
Task<std::optional<std::string>> read_body_within(BodySource& source, size_t limit);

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
