// How the tool's commands reach the account service: an operation is asked of the running owner
// over its control channel, or run on the store here when no owner runs. Called from the tool's
// main thread; each call blocks until its answer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "cli/command_table.h"
#include "runtime/operations/operation_json.h"

namespace lanternwick {

inline constexpr char kUnreadableOperation[] =
    "The operation could not be read. Give one operation as JSON, for example {\"operation\":\"status\"}.";
// Stdin larger than this cannot be one operation (the control channel takes 131072 bytes).
inline constexpr size_t kStdinLimit = size_t{1} << 20;

// Runs `task` to its end on this thread, on a loop of its own. A client of a running owner makes
// one exchange; it needs neither the runtime's workers nor its blocking pool.
template <class T>
T run_on_this_thread(Task<T> task) {
  boost::asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) {
      thrown = failure;
    } else {
      out.emplace(std::move(value));
    }
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// Standard input up to one byte past kStdinLimit.
std::string read_stdin();

// Asks the owner on this thread; only without an owner does the runtime start, to run the
// operation on the store here.
Result<json::Value> owner_or_here(const std::filesystem::path& dir, Operation operation);

// Runs `operation` and prints its answer, without --json in the person's `form`.
int run_operation_command(const std::filesystem::path& dir, Operation operation, const Output& out,
                          const TextForm* form = nullptr);

}  // namespace lanternwick
