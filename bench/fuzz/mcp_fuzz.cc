// libFuzzer target: what a coding agent sends the `lanternwick mcp` server. The first byte picks
// the reader: the server's input lines (each tool answered with a snapshot that holds secrets), or a
// snapshot answer the accounts tool turns into its answer.
// Checks: every answer line is one JSON-RPC 2.0 answer, at most one a line read; a secret of the
// store reaches no answer unless the input itself carried it; the accounts tool's answer holds no
// member that never shows and no text shaped like a key outside the members that always show.
#include <sstream>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/secret_shape.h"
#include "bench/fuzz/fuzz_support.h"
#include "cli/mcp_server.h"
#include "cli/text_members.h"

using namespace lanternwick;

namespace {

constexpr char kLabelSecret[] = "sk-ant-api03-Pasted0Key1Into2The3Label4";
constexpr char kTokenSecret[] = "plain-refresh-word";
const std::string kSnapshot = std::string(R"({"accounts":[{"id":"a1","label":")") + kLabelSecret +
                              R"(","pool":"default","credential":{"refresh_token":")" + kTokenSecret +
                              R"("},"usage":{"used_percent":5,"resets_at":1798553001}}],)"
                              R"("projects":[{"pool":"desk-app","name":"Desk-app","folders":["/w"]}]})";

void serve(std::string_view input) {
  // Every tool's operation is answered with the snapshot, so that each tool's answer is checked
  // for the store's secrets.
  McpTools tools{.run = [](Operation) { return json::read_strict(kSnapshot); },
                 .answered = [](const std::optional<std::string>&) {}};
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  serve_mcp(in, out, tools);
  size_t lines = 1;
  for (char c : input) lines += c == '\n' ? 1 : 0;
  size_t answers = 0;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) {
    ++answers;
    auto answer = json::read_strict(line);
    if (!answer.ok() || !answer->is_object()) fuzz::fail("an answer line is no JSON object", line);
    const json::Value* version = answer->find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") fuzz::fail("no JSON-RPC 2.0", line);
    if ((answer->find("result") == nullptr) == (answer->find("error") == nullptr)) fuzz::fail("not one answer", line);
  }
  if (answers > lines) fuzz::fail("more answers than lines", out.str());
  for (const char* secret : {kLabelSecret, kTokenSecret}) {
    if (out.str().find(secret) != std::string::npos && input.find(secret) == std::string_view::npos) {
      fuzz::fail("a secret of the store was answered", out.str());
    }
  }
}

void check_shown(std::string_view name, const json::Value& value) {
  if (value.is_string()) {
    if (member_shown(name) == MemberShown::by_shape && value.as_string() != "(hidden)" &&
        looks_like_secret(value.as_string())) {
      fuzz::fail("a text shaped like a key was answered", value.as_string());
    }
  } else if (value.is_array()) {
    for (const json::Value& item : value.items()) check_shown(name, item);
  } else if (value.is_object()) {
    for (const auto& member : value.members()) {
      if (member_shown(member.key) == MemberShown::hidden) fuzz::fail("a member that never shows was answered", member.key);
      check_shown(member.key, member.value);
    }
  }
}

void answer_accounts(std::string_view input) {
  auto snapshot = json::read_strict(input);
  if (!snapshot.ok()) return;
  const json::Value answer = accounts_tool_answer(*snapshot);
  check_shown("", *answer.find("accounts"));
  (void)json::write_value(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<fuzz::Picked> picked = fuzz::pick(fuzz::text_of(data, size), 2);
  if (!picked) return 0;
  if (picked->reader == 0) {
    serve(picked->input);
  } else {
    answer_accounts(picked->input);
  }
  return 0;
}
