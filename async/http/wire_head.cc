#include "async/http/wire_head.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include <boost/beast/http/status.hpp>

namespace lanternwick {
namespace {

namespace http = boost::beast::http;

void append_field(std::string_view name, std::string_view value, std::string& text) {
  text.append(name);
  text.append(": ");
  text.append(value);
  text.append("\r\n");
}

void append_fields(const http::fields& fields, std::string& text) {
  for (const auto& field : fields) append_field(field.name_string(), field.value(), text);
  text.append("\r\n");
}

void append_version(unsigned version, std::string& text) {
  text.append("HTTP/");
  text.push_back(static_cast<char>('0' + version / 10));
  text.push_back('.');
  text.push_back(static_cast<char>('0' + version % 10));
}

// A head laid out in room sized for it beforehand: each piece is copied straight into place, with
// one size check for the whole head instead of one for every piece. The size given must be the
// sum of what is put.
class HeadLayout {
 public:
  HeadLayout(std::string& text, size_t size) : text_(text) {
    text.reserve(std::max<size_t>(size, 512));  // a connection keeps the room for its next heads
    text.resize(size);
    at_ = text.data();
  }
  ~HeadLayout() { assert(at_ == text_.data() + text_.size()); }
  HeadLayout(const HeadLayout&) = delete;
  HeadLayout& operator=(const HeadLayout&) = delete;

  static size_t field_size(std::string_view name, std::string_view value) { return name.size() + value.size() + 4; }

  void put(std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  void put(char c) { *at_++ = c; }
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(':');
    put(' ');
    put(value);
    put('\r');
    put('\n');
  }

 private:
  std::string& text_;
  char* at_;
};

}  // namespace

std::string wire_head(const http::response_header<>& head) {
  std::string text;
  text.reserve(512);
  append_version(head.version(), text);
  char status[8];
  auto done = std::to_chars(status, status + sizeof status, head.result_int());
  text.push_back(' ');
  text.append(status, done.ptr);
  text.push_back(' ');
  text.append(head.reason());
  text.append("\r\n");
  append_fields(head, text);
  return text;
}

void request_head(std::string_view method, std::string_view target, std::string_view host,
                  const HttpHeaders& fields, std::optional<size_t> body_size, std::string& text) {
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  const bool host_field = !fields.first("host");
  // With a body size, the length this head gives replaces any framing the fields claim.
  auto sent = [&](HttpFieldView field) {
    return !body_size || !(http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding"));
  };
  char digits[24];
  std::string_view length;
  if (body_size) {
    auto done = std::to_chars(digits, digits + sizeof digits, *body_size);
    length = std::string_view(digits, static_cast<size_t>(done.ptr - digits));
  }

  size_t size = method.size() + 1 + target.size() + kVersion.size() + 2;
  if (host_field) size += HeadLayout::field_size("Host", host);
  for (const HttpFieldView field : fields.fields()) {
    if (sent(field)) size += HeadLayout::field_size(field.name, field.value);
  }
  if (body_size) size += HeadLayout::field_size("Content-Length", length);

  HeadLayout out(text, size);
  out.put(method);
  out.put(' ');
  out.put(target);
  out.put(kVersion);
  if (host_field) out.field("Host", host);
  for (const HttpFieldView field : fields.fields()) {
    if (sent(field)) out.field(field.name, field.value);
  }
  if (body_size) out.field("Content-Length", length);
  out.put("\r\n");
}

void chunked_answer_head(int status, const HttpHeaders& fields, bool keep_alive, std::string& text) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  auto sent = [](HttpFieldView field) {
    return !(http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding") ||
             http_name_equals(field.name, "connection"));
  };
  char digits[8];
  auto done = std::to_chars(digits, digits + sizeof digits, status);
  const std::string_view code(digits, static_cast<size_t>(done.ptr - digits));
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));

  size_t size = kVersion.size() + code.size() + 1 + reason.size() + 2;
  for (const HttpFieldView field : fields.fields()) {
    if (sent(field)) size += HeadLayout::field_size(field.name, field.value);
  }
  size += HeadLayout::field_size("Transfer-Encoding", "chunked");
  if (!keep_alive) size += HeadLayout::field_size("Connection", "close");
  size += 2;

  HeadLayout out(text, size);
  out.put(kVersion);
  out.put(code);
  out.put(' ');
  out.put(reason);
  out.put("\r\n");
  for (const HttpFieldView field : fields.fields()) {
    if (sent(field)) out.field(field.name, field.value);
  }
  out.field("Transfer-Encoding", "chunked");
  if (!keep_alive) out.field("Connection", "close");
  out.put("\r\n");
}

size_t chunk_size_line(size_t size, char* out) {
  auto done = std::to_chars(out, out + 16, size, 16);
  done.ptr[0] = '\r';
  done.ptr[1] = '\n';
  return static_cast<size_t>(done.ptr - out) + 2;
}

}  // namespace lanternwick
