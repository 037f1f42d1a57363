#include "cli/mcp_server.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "runtime/control/owner_version.h"

namespace lanternwick {
namespace {

constexpr size_t kLineLimit = size_t{1} << 20;
// The version answered to a client that names none; one that names a version gets it back.
constexpr char kProtocolVersion[] = "2025-06-18";
constexpr char kServerName[] = "lanternwick";

// JSON-RPC 2.0 error codes.
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;

std::string response(const json::Value& id, const json::Value& result) {
  json::Writer w;
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id).key("result").value(result).end_object();
  return std::move(w).take();
}

std::string error_response(const json::Value& id, int64_t code, std::string_view message) {
  json::Writer w;
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id);
  w.key("error").begin_object().key("code").integer(code).key("message").string(message).end_object();
  w.end_object();
  return std::move(w).take();
}

json::Value initialize_result(const json::Value* params) {
  const json::Value* asked = params != nullptr && params->is_object() ? params->find("protocolVersion") : nullptr;
  const std::string version = asked != nullptr && asked->is_string() ? asked->as_string() : kProtocolVersion;
  json::Value tools = json::Value::object({{"listChanged", json::Value::boolean(false)}});
  return json::Value::object({
      {"protocolVersion", json::Value::string(version)},
      {"capabilities", json::Value::object({{"tools", std::move(tools)}})},
      {"serverInfo", json::Value::object({{"name", json::Value::string(kServerName)},
                                          {"version", json::Value::string(kLanternwickVersion)}})},
  });
}

// A request id is a string or an integer; anything else makes the message no valid request.
bool valid_id(const json::Value& id) { return id.is_string() || id.is_integer(); }

// The answer line to one message line, none for a notification.
std::optional<std::string> answer_mcp_message(std::string_view line) {
  auto message = json::read_strict(line);
  if (!message.ok()) return error_response(json::Value::null(), kParseError, "Parse error");
  const json::Value* id = message->is_object() ? message->find("id") : nullptr;
  const json::Value* version = message->is_object() ? message->find("jsonrpc") : nullptr;
  const json::Value* method = message->is_object() ? message->find("method") : nullptr;
  const bool well_formed = version != nullptr && version->is_string() && version->as_string() == "2.0" &&
                           method != nullptr && method->is_string() && (id == nullptr || valid_id(*id));
  if (!well_formed) {
    const json::Value answer_id = id != nullptr && valid_id(*id) ? *id : json::Value::null();
    return error_response(answer_id, kInvalidRequest, "Invalid Request");
  }
  if (id == nullptr) return std::nullopt;
  const std::string& name = method->as_string();
  if (name == "initialize") return response(*id, initialize_result(message->find("params")));
  if (name == "ping") return response(*id, json::Value::object());
  if (name == "tools/list") return response(*id, json::Value::object({{"tools", json::Value::array()}}));
  return error_response(*id, kMethodNotFound, "Method not found");
}

}  // namespace

void serve_mcp(std::istream& in, std::ostream& out) {
  std::string line;
  bool too_long = false;
  auto answer_line = [&] {
    if (line.ends_with('\r')) line.pop_back();
    std::optional<std::string> answer;
    if (too_long) {
      answer = error_response(json::Value::null(), kParseError, "Parse error");
    } else if (!line.empty()) {
      answer = answer_mcp_message(line);
    }
    if (answer) out << *answer << '\n' << std::flush;
    line.clear();
    too_long = false;
  };
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') {
      answer_line();
    } else if (line.size() < kLineLimit) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (!line.empty() || too_long) answer_line();
}

}  // namespace lanternwick
