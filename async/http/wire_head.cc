#include "async/http/wire_head.h"

#include <charconv>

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

// Writes a head into room made once: the text is sized for the most the head can take, each piece
// is one copy into place, and `finish` cuts the text to what was written.
class HeadWriter {
 public:
  HeadWriter(std::string& text, size_t most) : text_(text) {
    text_.clear();
    text_.resize(most);
    at_ = text_.data();
  }
  void put(std::string_view piece) {
    std::char_traits<char>::copy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  // The blank line that ends the head.
  void finish() {
    put("\r\n");
    text_.resize(static_cast<size_t>(at_ - text_.data()));
  }

 private:
  std::string& text_;
  char* at_;
};

// The most bytes `fields` take as field lines; a head leaves some of them out.
size_t field_lines_size(const HttpHeaders& fields) {
  size_t size = 0;
  for (const auto& field : fields.fields()) size += field.name.size() + field.value.size() + 4;
  return size;
}

// The longest added field line: "Content-Length: " with 20 digits, or the chunked answer's two.
constexpr size_t kFramingLines = 64;

void append_version(unsigned version, std::string& text) {
  text.append("HTTP/");
  text.push_back(static_cast<char>('0' + version / 10));
  text.push_back('.');
  text.push_back(static_cast<char>('0' + version % 10));
}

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
  const bool add_host = !fields.first("host");
  // The request line, the fields, "Host", the length and the blank line.
  HeadWriter out(text, method.size() + target.size() + 16 + field_lines_size(fields) + host.size() + 8 + kFramingLines);
  out.put(method);
  out.put(" ");
  out.put(target);
  out.put(" HTTP/1.1\r\n");
  if (add_host) out.field("Host", host);
  for (const auto& field : fields.fields()) {
    if (body_size && (http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding"))) {
      continue;
    }
    out.field(field.name, field.value);
  }
  if (body_size) {
    char digits[24];
    auto done = std::to_chars(digits, digits + sizeof digits, *body_size);
    out.field("Content-Length", std::string_view(digits, static_cast<size_t>(done.ptr - digits)));
  }
  out.finish();
}

void chunked_answer_head(int status, const HttpHeaders& fields, bool keep_alive, std::string& text) {
  char digits[16];
  auto done = std::to_chars(digits, digits + sizeof digits, status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // The status line, the fields, the framing's own and the blank line.
  HeadWriter out(text, 32 + reason.size() + field_lines_size(fields) + kFramingLines);
  out.put("HTTP/1.1 ");
  out.put(std::string_view(digits, static_cast<size_t>(done.ptr - digits)));
  out.put(" ");
  out.put(reason);
  out.put("\r\n");
  for (const auto& field : fields.fields()) {
    if (http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding") ||
        http_name_equals(field.name, "connection")) {
      continue;
    }
    out.field(field.name, field.value);
  }
  out.field("Transfer-Encoding", "chunked");
  if (!keep_alive) out.field("Connection", "close");
  out.finish();
}

size_t chunk_size_line(size_t size, char* out) {
  auto done = std::to_chars(out, out + 16, size, 16);
  done.ptr[0] = '\r';
  done.ptr[1] = '\n';
  return static_cast<size_t>(done.ptr - out) + 2;
}

}  // namespace lanternwick
