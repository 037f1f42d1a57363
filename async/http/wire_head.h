// A message head as it goes on the wire: the start line, each field as "name: value" and the
// blank line, written straight into one text, with none of the serializer's per-buffer stepping,
// so a head leaves in one write with what follows it. `wire_head` lays out a message whose fields
// the caller has normalised already; the others build the head from plain fields and add the
// framing themselves.
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "async/http/http_types.h"

namespace lanternwick {

std::string wire_head(const boost::beast::http::response_header<>& head);

// A request's head straight from the caller's fields: the request line, "Host" unless the fields
// hold one, the fields in order, and "Content-Length" when `body_size` is given, in place of any
// length or chunking the fields claim. HTTP/1.1 keeps the connection open without a field.
// Written over `text`, whose room a connection keeps for its next head.
void request_head(std::string_view method, std::string_view target, std::string_view host,
                  const HttpHeaders& fields, std::optional<size_t> body_size, std::string& text);

// A chunked answer's head straight from the handler's fields: the status line, the fields in
// order but those the framing owns ("content-length", "transfer-encoding", "connection"), then
// "Transfer-Encoding: chunked" and, when the connection ends after the answer, "Connection: close".
// Written over `text`, as `request_head`.
void chunked_answer_head(int status, const HttpHeaders& fields, bool keep_alive, std::string& text);

// The size line of a chunk of `size` bytes: hexadecimal digits and CRLF, into `out`, which holds
// at least 18 bytes; gives the line's length.
size_t chunk_size_line(size_t size, char* out);

}  // namespace lanternwick
