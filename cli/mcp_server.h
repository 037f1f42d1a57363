// The `lanternwick mcp` server a launched agent starts from its "lanternwick-mcp.json": the Model
// Context Protocol over standard input and output, one JSON-RPC 2.0 message per line. It answers
// initialize, ping and tools/list (no tools yet); any other request gets a JSON-RPC error, and a
// notification (a message without an id) gets no answer.
// Thread-safety: one server per stream pair, run on the calling thread.
#pragma once

#include <istream>
#include <ostream>

namespace lanternwick {

// Answers each line of `in` on `out` until `in` ends. A line longer than 1 MiB is answered as
// unreadable and skipped, so no message holds more memory than that.
void serve_mcp(std::istream& in, std::ostream& out);

}  // namespace lanternwick
