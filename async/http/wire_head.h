// A message head as it goes on the wire: the start line, each field as "name: value" and the
// blank line, written straight into one text. The message's fields are what the caller set and
// normalised (keep-alive, payload size, chunking); this only lays them out, with none of the
// serializer's per-buffer stepping, so a head leaves in one write with what follows it.
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/message.hpp>

#include <string>

namespace lanternwick {

std::string wire_head(const boost::beast::http::request_header<>& head);
std::string wire_head(const boost::beast::http::response_header<>& head);

// The size line of a chunk of `size` bytes: hexadecimal digits and CRLF, into `out`, which holds
// at least 18 bytes; gives the line's length.
size_t chunk_size_line(size_t size, char* out);

}  // namespace lanternwick
