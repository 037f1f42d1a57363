#include "async/http/http_types.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace lanternwick {

bool http_same_size_names_equal(const char* a, const char* b, size_t size) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Different names of one length mostly differ at once; equal ones mostly arrive in the case they
  // are looked up in.
  if (size == 0) return true;
  if (lower(a[0]) != lower(b[0])) return false;
  if (std::memcmp(a, b, size) == 0) return true;
  for (size_t i = 1; i < size; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> connection_listed_names(const HttpHeaders& headers) {
  std::vector<std::string_view> names;
  for (const HttpFieldView field : headers.fields()) {
    if (!http_name_equals(field.name, "connection")) continue;
    std::string_view value = field.value;
    while (!value.empty()) {
      const size_t comma = value.find(',');
      if (std::string_view item = trim_blanks(value.substr(0, comma)); !item.empty()) names.push_back(item);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return names;
}

bool name_listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view listed) { return http_name_equals(listed, name); });
}

HttpHeaders::HttpHeaders(std::initializer_list<HttpField> fields) {
  size_t bytes = 0;
  for (const HttpField& field : fields) bytes += field.name.size() + field.value.size();
  reserve(fields.size(), bytes);
  for (const HttpField& field : fields) add(field.name, field.value);
}

void HttpHeaders::add_joined(std::string_view name, std::initializer_list<std::string_view> pieces) {
  const size_t at = text_.size();
  size_t value_size = 0;
  for (std::string_view piece : pieces) value_size += piece.size();
  const size_t bytes = name.size() + value_size;
  // The text is copied into new room before the old goes, so a name or value that views this
  // list's own text is read while it still exists.
  if (text_.capacity() - at < bytes) {
    Text grown;
    grown.reserve(std::max({at + bytes, 2 * text_.capacity(), size_t{256}}));
    grown.put(std::string_view(text_.data(), at));
    grown.put(name);
    for (std::string_view piece : pieces) grown.put(piece);
    text_ = std::move(grown);
  } else {
    text_.put(name);
    for (std::string_view piece : pieces) text_.put(piece);
  }
  name_lengths_ |= length_bit(name.size());
  slots_.push_back(Slot{static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value_size)});
}

HttpHeaders::Text::Text(const Text& other) {
  reserve(other.size_);
  put(std::string_view(other.data(), other.size_));
}

HttpHeaders::Text& HttpHeaders::Text::operator=(const Text& other) {
  if (this != &other) {
    clear();
    reserve(other.size_);
    put(std::string_view(other.data(), other.size_));
  }
  return *this;
}

HttpHeaders::Text& HttpHeaders::Text::operator=(Text&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void HttpHeaders::Text::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(bytes);
  if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
  bytes_ = std::move(grown);
  capacity_ = bytes;
}

void HttpHeaders::reserve(size_t fields, size_t text_bytes) {
  slots_.reserve(fields);
  if (text_bytes > 0) text_.reserve(text_bytes);
}

void HttpHeaders::clear() {
  text_.clear();
  slots_.clear();
  name_lengths_ = 0;
}

size_t HttpHeaders::capacity_bytes() const { return text_.capacity() + slots_.capacity() * sizeof(Slot); }

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  if (!may_hold(name)) return std::nullopt;
  for (const Slot& slot : slots_) {
    if (named(slot, name)) return view(slot).value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!may_hold(name)) return out;
  for (const Slot& slot : slots_) {
    if (named(slot, name)) out.push_back(view(slot).value);
  }
  return out;
}

size_t HttpHeaders::count(std::string_view name) const {
  if (!may_hold(name)) return 0;
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const Slot& slot) { return named(slot, name); }));
}

// The removed fields' bytes stay in the text until the list is cleared.
void HttpHeaders::remove(std::string_view name) {
  if (!may_hold(name)) return;
  std::erase_if(slots_, [&](const Slot& slot) { return named(slot, name); });
}

size_t frame_size(BodyFrame frame) {
  size_t size = 0;
  for (std::string_view piece : frame) size += piece.size();
  return size;
}

void append_frame(std::string& text, BodyFrame frame) {
  text.reserve(text.size() + frame_size(frame));
  for (std::string_view piece : frame) text += piece;
}

Task<std::optional<std::string>> read_body_within(BodySource& source, size_t limit) {
  std::string body;
  for (;;) {
    auto frame = co_await source.next();
    if (!frame.ok()) co_return std::nullopt;
    if (frame->empty()) co_return body;
    if (body.size() + frame_size(*frame) > limit) co_return std::nullopt;
    append_frame(body, *frame);
  }
}

BodyFrame HeldFrame::lend(std::string text) {
  text_ = std::move(text);
  piece_ = text_;
  return BodyFrame(&piece_, 1);
}

}  // namespace lanternwick
