#include "async/http/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace lanternwick {

size_t parse_some(RequestParser& parser, boost::asio::const_buffer data, boost::system::error_code& ec) noexcept {
  try {
    return parser.put(data, ec);
  } catch (...) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
}

}  // namespace lanternwick
