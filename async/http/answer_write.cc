#include "async/http/answer_write.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "async/http/prompt_write.h"
#include "async/http/wire_head.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes the listed buffers as far as the socket takes them now.
void write_listed(AnswerRoom& c, AnswerWrite& w, error_code& ec) {
  const std::span<const asio::const_buffer> out(c.out_buffers);
  w.size = beast::buffer_bytes(out);
  w.sent = w.size - beast::buffer_bytes(write_now(c.socket, out, ec));
  w.at = AnswerWrite::At::written;
}

// Carries the answer's write on, with what the last wait brought (the source's frame, or its end),
// as far as it goes without a wait. True when it must wait again: for the socket to take the rest
// of the listed write, or for the source.
bool carry_on(AnswerRoom& c, HttpResponse& response, AnswerWrite& w, std::optional<Result<BodyFrame>> got) {
  using At = AnswerWrite::At;
  std::vector<asio::const_buffer>& out = c.out_buffers;
  for (;;) {
    switch (w.at) {
      case At::frame: {
        if (!got) got = response.stream->next_at_once();
        if (!got) return true;
        const Result<BodyFrame> frame = std::move(*got);
        got.reset();
        out.clear();
        if (!w.head_sent) out.push_back(asio::buffer(c.head_text));
        if (!frame.ok()) {
          if (out.empty()) return w.finish(false);
          w.broken = true;  // the head still leaves: the client sees a broken answer
          w.size = c.head_text.size();
          w.sent = 0;
          w.at = At::written;
          return true;
        }
        // The frame's pieces are the source's until it is next called: they are written first.
        w.end = frame->empty();
        w.last = w.end || response.stream->ended();
        if (const size_t size = frame_size(*frame); size > 0) {  // an empty chunk would end the body
          out.push_back(asio::buffer(c.size_line, chunk_size_line(size, c.size_line)));
          for (std::string_view piece : *frame) out.push_back(asio::buffer(piece.data(), piece.size()));
          out.push_back(asio::buffer(kCrlf.data(), kCrlf.size()));
        }
        if (w.last) out.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
        if (out.empty()) continue;
        error_code ec;
        write_listed(c, w, ec);
        if (ec) return w.finish(false);
        continue;
      }
      case At::written:
        if (w.sent < w.size) return true;
        if (w.broken) return w.finish(false);
        w.head_sent = true;
        if (w.end) return w.finish(true);
        w.at = w.last ? At::tail : At::frame;
        continue;
      case At::tail:
        // The source said its end comes at once; it is read so that the source sees its end.
        if (!got) got = response.stream->next_at_once();
        if (!got) return true;
        return w.finish(got->ok() && (*got)->empty());
      case At::over:
        return false;
    }
  }
}

}  // namespace

bool answer_at_once(AnswerRoom& c, HttpResponse& response, bool head_only, bool keep_alive, AnswerWrite& w) {
  std::vector<asio::const_buffer>& out = c.out_buffers;
  out.clear();
  if (!response.stream) {
    http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
    for (const auto& field : response.headers.fields()) message.insert(field.name, field.value);
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    c.head_text = wire_head(message.base());
    response.body = std::move(message.body());  // the write reads it from the answer
    out.push_back(asio::buffer(c.head_text));
    if (!head_only) out.push_back(asio::buffer(response.body));
    w.end = true;
  } else {
    chunked_answer_head(response.status, response.headers, keep_alive, c.head_text);
    // A head held back for the first frame leaves with it.
    if (!head_only && response.head_with_first_frame) return carry_on(c, response, w, std::nullopt);
    out.push_back(asio::buffer(c.head_text));
    w.end = head_only;
  }
  error_code ec;
  write_listed(c, w, ec);
  if (ec) return w.finish(false);
  return carry_on(c, response, w, std::nullopt);
}

Task<void> finish_answer(AnswerRoom& c, HttpResponse& response, AnswerWrite& w) {
  std::optional<Result<BodyFrame>> got;
  do {
    if (w.at == AnswerWrite::At::written) {
      beast::buffers_suffix<std::span<const asio::const_buffer>> rest(std::span<const asio::const_buffer>(c.out_buffers));
      rest.consume(w.sent);
      error_code ec;
      co_await asio::async_write(c.socket, rest, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        w.finish(false);
        co_return;
      }
      w.sent = w.size;
    } else {
      got.emplace(co_await response.stream->next());
    }
  } while (carry_on(c, response, w, std::exchange(got, std::nullopt)));
}

}  // namespace lanternwick
