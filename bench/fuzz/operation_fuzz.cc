// libFuzzer target: arbitrary bytes go to the operation reader; whatever reads must write, read
// back to an equal operation and write again to the same text, and what does not read has a fault
// text for the person without a quoted value or anything shaped like a key. The request a
// "continuity" operation carries is answered as the service answers it: a continuity step, or the
// report of an empty data folder. The code a "submit_login_code" operation carries for a sign-in
// program is taken only as one word of visible ASCII, trimmed, of at most 512 bytes, so nothing
// it holds starts another line of the program's input. Built and run by bench/fuzz/run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/secret_shape.h"
#include "bench/fuzz/fuzz_support.h"
#include "cli/operation_fault.h"
#include "core/continuity/continuity_report.h"
#include "core/logins/sign_in_folders.h"
#include "runtime/operations/operation_json.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The text without the numbers the reader quotes between backticks ("floating point `6e88`" may
// print eighty digits): a number is no key. Such a number stands after a blank; backticks inside a
// field's name shown as it is ("`a`9`b`") are the name's own.
std::string without_numbers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool opens = text[i] == '`' && (i == 0 || text[i - 1] == ' ');
    const size_t end = opens ? text.find('`', i + 1) : std::string::npos;
    if (end != std::string::npos && end > i + 1 &&
        text.find_first_not_of("0123456789.eE+-", i + 1) == end) {
      i = end;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

void check_continuity(const lanternwick::op::Continuity& asked) {
  using namespace lanternwick;
  static const std::filesystem::path folder = fuzz::fresh_folder("continuity-data");
  auto answer = continuity::continuity_command(folder, asked.request);
  if (!answer.ok() || !asked.request || asked.request->is_null()) return;
  const json::Value* schema = answer->find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "continuity-step/1") {
    fail("a continuity request answered by another than a step", json::write_value(*answer));
  }
}

void check_login_code(const lanternwick::op::SubmitLoginCode& asked) {
  auto code = lanternwick::check_sign_in_code(asked.code);
  if (!code.ok()) return;
  const bool word = !code->empty() && code->size() <= 512 &&
                    std::all_of(code->begin(), code->end(), [](char c) { return c > ' ' && c < 127; });
  if (!word || asked.code.find(*code) == std::string::npos) fail("a sign-in code taken past its form", *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lanternwick;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto operation = parse_operation(input);
  if (!operation.ok()) {
    const std::string fault = operation_fault_text(operation.message());
    if (fault.find('"') != std::string::npos) fail("the fault text quotes a value", fault);
    if (looks_like_secret(without_numbers(fault))) fail("the fault text shows what looks like a key", fault);
    return 0;
  }
  auto text = operation_to_json(*operation);
  if (!text.ok()) fail("an operation that read cannot be written", text.message());
  auto again = parse_operation(*text);
  if (!again.ok()) fail("written text does not read back", *text);
  if (!(*again == *operation)) fail("written text reads back to another operation", *text);
  auto text_again = operation_to_json(*again);
  if (!text_again.ok() || *text_again != *text) fail("writing again gives another text", *text);
  (void)check_isolation_reveal(*operation);
  if (const auto* continuity = operation->get<op::Continuity>()) check_continuity(*continuity);
  if (const auto* code = operation->get<op::SubmitLoginCode>()) check_login_code(*code);
  return 0;
}
