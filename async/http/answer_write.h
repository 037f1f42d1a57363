// Writing a handler's answer on a server connection: a whole body in one write, or a streamed
// one chunk by chunk as its source gives frames, each step taken as far as the socket allows
// without a wait. Used by the HTTP server alone.
// Loops: the connection's; one answer's write at a time per room.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_response.h"

namespace lanternwick {

// A connection's socket and the room its answers are written from: the head and the buffers of
// each write, kept for the next answer.
struct AnswerRoom {
  explicit AnswerRoom(boost::asio::ip::tcp::socket& s) : socket(s) {}
  boost::asio::ip::tcp::socket& socket;
  std::string head_text;
  std::vector<boost::asio::const_buffer> out_buffers;
  char size_line[24];  // the size line of the chunk being written
};

// How an answer's write stands between its steps. A plain answer is one write of its head and
// body. A streamed one writes its head (alone, or held back to leave with the first frame), then
// each frame as the source gives it, the last one with the body's end when the source knows it is
// over, and then reads the source's end. The room's buffer list holds the write in progress.
// Each step goes as far as it can without a wait, so an answer the socket takes at once and whose
// source has every frame at hand is written without a coroutine of its own.
struct AnswerWrite {
  enum class At {
    frame,    // the source's next frame is to be written
    written,  // the listed write is going out: `sent` of its `size` bytes have
    tail,     // the body's end has left; the source's own end is to be read
    over,     // `ok` tells whether the answer went out whole
  };
  At at = At::frame;
  bool head_sent = false;
  bool end = false;     // the listed write is the answer's last
  bool last = false;    // the listed write ends the body, and the source's end follows
  bool broken = false;  // the listed write is the held-back head of an answer whose source failed
  size_t sent = 0;
  size_t size = 0;
  bool ok = false;

  bool finish(bool whole) {
    at = At::over;
    ok = whole;
    return false;
  }
};

// Starts writing the answer and takes it as far as it goes without a wait. True when the rest is
// left to `finish_answer`. The answer must stay until the write is over.
bool answer_at_once(AnswerRoom& c, HttpResponse& response, bool head_only, bool keep_alive, AnswerWrite& w);
// The waits of an answer's write that did not go out at once, and the steps between them.
Task<void> finish_answer(AnswerRoom& c, HttpResponse& response, AnswerWrite& w);

}  // namespace lanternwick
