#include "async/http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <functional>

namespace lanternwick {

bool RequestParser::host_has_white_space(string_view value) const {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Inside the value; a folded one comes joined with a space, in Beast's own memory.
  if (std::any_of(value.begin(), value.end(), blank)) return true;
  // At its end: Beast trims the white space there, and the value it hands over views the input
  // it parses, so the byte after the value is the line's CR unless white space was trimmed. A
  // value found anywhere else cannot be checked, and counts as holding white space.
  const char* const begin = static_cast<const char*>(input_.data());
  const char* const end = begin + input_.size();
  const char* const after = value.data() + value.size();
  std::less<const char*> before;
  if (before(value.data(), begin) || !before(after, end)) return true;
  return *after != '\r';
}

bool is_malformed_request(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

size_t parse_some(RequestParser& parser, boost::asio::const_buffer data, boost::system::error_code& ec) noexcept {
  // One buffer, so Beast parses it in place and the fields it hands over view it.
  parser.input_ = data;
  size_t used = 0;
  try {
    used = parser.put(data, ec);
  } catch (...) {
    ec = boost::beast::http::error::header_limit;
  }
  parser.input_ = {};
  return used;
}

}  // namespace lanternwick
