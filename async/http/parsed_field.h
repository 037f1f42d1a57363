// A field that Beast's parser read, kept in plain headers: the one rule the server's request
// parser and the client's answer parser share.
// Thread-safety: no state.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

#include "async/http/http_types.h"

namespace lanternwick {

// The longest name or value Beast's own fields hold; a longer one is refused as over the head's
// limit, as it always was.
inline constexpr size_t kParsedFieldLimit = 65'533;

// Adds the field to `headers`, or refuses it with header_limit when it is too long. A field read
// after the head (a chunked body's trailer) is checked the same way and dropped.
inline void keep_parsed_field(HttpHeaders& headers, bool head_done, boost::beast::string_view name,
                              boost::beast::string_view value, boost::system::error_code& ec) {
  if (name.size() > kParsedFieldLimit || value.size() > kParsedFieldLimit) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  if (!head_done) headers.add({name.data(), name.size()}, {value.data(), value.size()});
  ec = {};
}

}  // namespace lanternwick
