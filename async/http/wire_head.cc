#include "async/http/wire_head.h"

#include <charconv>

namespace lanternwick {
namespace {

namespace http = boost::beast::http;

void append_fields(const http::fields& fields, std::string& text) {
  for (const auto& field : fields) {
    text.append(field.name_string());
    text.append(": ");
    text.append(field.value());
    text.append("\r\n");
  }
  text.append("\r\n");
}

void append_version(unsigned version, std::string& text) {
  text.append("HTTP/");
  text.push_back(static_cast<char>('0' + version / 10));
  text.push_back('.');
  text.push_back(static_cast<char>('0' + version % 10));
}

}  // namespace

std::string wire_head(const http::request_header<>& head) {
  std::string text;
  text.reserve(512);
  text.append(head.method_string());
  text.push_back(' ');
  text.append(head.target());
  text.push_back(' ');
  append_version(head.version(), text);
  text.append("\r\n");
  append_fields(head, text);
  return text;
}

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

size_t chunk_size_line(size_t size, char* out) {
  auto done = std::to_chars(out, out + 16, size, 16);
  done.ptr[0] = '\r';
  done.ptr[1] = '\n';
  return static_cast<size_t>(done.ptr - out) + 2;
}

}  // namespace lanternwick
