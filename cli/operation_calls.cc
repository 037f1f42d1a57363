#include "cli/operation_calls.h"

#include <iostream>
#include <iterator>
#include <utility>

#include "async/async_runtime.h"
#include "base/json/json_writer.h"
#include "runtime/service/owner_or_here.h"

namespace lanternwick {

std::string read_stdin() {
  std::string text;
  std::istreambuf_iterator<char> begin(std::cin), end;
  while (begin != end && text.size() <= kStdinLimit) text.push_back(*begin++);
  return text;
}

Result<json::Value> owner_or_here(const std::filesystem::path& dir, Operation operation) {
  ControlOutcome owner = run_on_this_thread(forward_operation_to_owner(dir, operation));
  if (owner.kind == ControlOutcome::Kind::failed) return Error{owner.failure};
  if (owner.kind != ControlOutcome::Kind::no_owner) return std::move(owner.value);
  auto runtime = AsyncRuntime::start();
  if (!runtime.ok()) return runtime.error();
  return (*runtime)->block_on(perform_operation(std::move(operation), dir));
}

int run_operation_command(const std::filesystem::path& dir, Operation operation, const Output& out,
                          const TextForm* form) {
  Result<json::Value> answer = owner_or_here(dir, std::move(operation));
  if (!answer.ok()) return out.refuse(answer.message());
  return out.value(*answer, form);
}

}  // namespace lanternwick
