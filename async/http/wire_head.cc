#include "async/http/wire_head.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace lanternwick {
namespace {

namespace http = boost::beast::http;

// The separators go in byte by byte: a two-byte append is a call to copy memory.
void append_field(std::string_view name, std::string_view value, std::string& text) {
  text.append(name);
  text.push_back(':');
  text.push_back(' ');
  text.append(value);
  text.push_back('\r');
  text.push_back('\n');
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
  text.clear();
  text.reserve(512);
  text.append(method);
  text.push_back(' ');
  text.append(target);
  text.append(" HTTP/1.1\r\n");
  if (!fields.first("host")) append_field("Host", host, text);
  for (const auto& field : fields.fields()) {
    if (body_size && (http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding"))) {
      continue;
    }
    append_field(field.name, field.value, text);
  }
  if (body_size) {
    char digits[24];
    auto done = std::to_chars(digits, digits + sizeof digits, *body_size);
    append_field("Content-Length", std::string_view(digits, static_cast<size_t>(done.ptr - digits)), text);
  }
  text.append("\r\n");
}

void chunked_answer_head(int status, const HttpHeaders& fields, bool keep_alive, std::string& text) {
  text.clear();
  text.reserve(512);
  char digits[8];
  auto done = std::to_chars(digits, digits + sizeof digits, status);
  text.append("HTTP/1.1 ");
  text.append(digits, done.ptr);
  text.push_back(' ');
  text.append(http::obsolete_reason(static_cast<http::status>(status)));
  text.append("\r\n");
  for (const auto& field : fields.fields()) {
    if (http_name_equals(field.name, "content-length") || http_name_equals(field.name, "transfer-encoding") ||
        http_name_equals(field.name, "connection")) {
      continue;
    }
    append_field(field.name, field.value, text);
  }
  append_field("Transfer-Encoding", "chunked", text);
  if (!keep_alive) append_field("Connection", "close", text);
  text.append("\r\n");
}

size_t chunk_size_line(size_t size, char* out) {
  auto done = std::to_chars(out, out + 16, size, 16);
  done.ptr[0] = '\r';
  done.ptr[1] = '\n';
  return static_cast<size_t>(done.ptr - out) + 2;
}

}  // namespace lanternwick
