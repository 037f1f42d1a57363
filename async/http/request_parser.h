// How the HTTP server reads a request: Beast's parser, handing what it reads to the request's fields.
// Thread-safety: a parser belongs to one connection's task.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>

#include "async/http/http_types.h"
#include "async/http/parsed_field.h"

namespace lanternwick {

// Beast's request parser that hands the request line and the head's fields straight to the
// request's own method, target and headers (no Beast message between: its fields would be
// allocated, kept in a tree and copied again) and gathers the body in a string. Fields of a
// chunked body's trailer are checked and dropped: a handler has read the head's by then.
// `host_white_space` is set when a Host field of the head, as received, holds a space or tab
// inside its value or at its end. Beast trims the end from the value it hands over, so the byte
// after the value is looked at where it lies in the input; the white space after the colon does
// not count.
class RequestParser final : public boost::beast::http::basic_parser<true> {
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

 public:
  RequestParser(std::string& method, std::string& target, HttpHeaders& headers, bool& host_white_space)
      : method_(method), target_(target), headers_(headers), host_white_space_(host_white_space) {}
  std::string& body() { return body_; }

 private:
  friend size_t parse_some(RequestParser& parser, boost::asio::const_buffer data,
                           boost::system::error_code& ec) noexcept;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int,
                       error_code& ec) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    ec = {};
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value, error_code& ec) override {
    if (field == boost::beast::http::field::host && !head_done_ && host_has_white_space(value)) {
      host_white_space_ = true;
    }
    keep_parsed_field(headers_, head_done_, name, value, ec);
  }
  void on_header_impl(error_code& ec) override {
    head_done_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length) body_.reserve(static_cast<size_t>(*length));  // at most the limit, checked before the body is read
    ec = {};
  }
  size_t on_body_impl(string_view data, error_code& ec) override {
    body_.append(data.data(), data.size());
    ec = {};
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
  // Whether this Host field, as received, holds white space after its value's first byte.
  bool host_has_white_space(string_view value) const;

  std::string& method_;
  std::string& target_;
  HttpHeaders& headers_;
  bool& host_white_space_;
  std::string body_;
  bool head_done_ = false;
  boost::asio::const_buffer input_;  // what `parse_some` is handing Beast; empty between its calls
};

// Hands `data` to the parser and returns how many bytes it took. Beast throws where it cannot
// hold a field (std::length_error past 65,533 bytes); such a throw comes back as a header_limit
// error, so a malformed request ends its own input and nothing else. Feed the parser only through
// here: a Host field it cannot find inside `data` is taken as holding white space.
size_t parse_some(RequestParser& parser, boost::asio::const_buffer data, boost::system::error_code& ec) noexcept;

// Whether an error of `parse_some` says that the request is malformed (answered 400), rather than
// that its stream ended before it was whole.
bool is_malformed_request(const boost::system::error_code& ec);

}  // namespace lanternwick
