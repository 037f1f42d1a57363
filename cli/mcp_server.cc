#include "cli/mcp_server.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "cli/mcp_tools.h"
#include "cli/text_members.h"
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
constexpr int64_t kInvalidParams = -32602;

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

// The tools this server offers: every one, or with `read_only` those that change nothing.
std::vector<const McpTool*> offered_tools(bool read_only) {
  std::vector<const McpTool*> offered;
  for (const McpTool& tool : mcp_tools()) {
    if (!read_only || !tool.changes) offered.push_back(&tool);
  }
  return offered;
}

json::Value tools_list(bool read_only) {
  json::Value::Items tools;
  for (const McpTool* tool : offered_tools(read_only)) tools.push_back(mcp_tool_entry(*tool));
  return json::Value::object({{"tools", json::Value::array(std::move(tools))}});
}

// A tool's result: its text, and its structured answer unless it failed.
json::Value tool_result(std::string text, std::optional<json::Value> structured) {
  json::Value content = json::Value::object({{"type", json::Value::string("text")}, {"text", json::Value::string(std::move(text))}});
  json::Value::Members members{{"content", json::Value::array({std::move(content)})}};
  const bool failed = !structured;
  if (structured) members.push_back({"structuredContent", std::move(*structured)});
  members.push_back({"isError", json::Value::boolean(failed)});
  return json::Value::object(std::move(members));
}

class McpSession {
 public:
  explicit McpSession(const McpTools& tools) : tools_(tools) {}

  // The answer line to one message line, none for a notification.
  std::optional<std::string> answer(std::string_view line) {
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
    const json::Value* params = message->find("params");
    if (name == "initialize") {
      note_client(params);
      return response(*id, initialize_result(params));
    }
    if (name == "ping") return response(*id, json::Value::object());
    if (name == "tools/list") return response(*id, tools_list(tools_.read_only));
    if (name == "tools/call") return call(*id, params);
    return error_response(*id, kMethodNotFound, "Method not found");
  }

 private:
  void note_client(const json::Value* params) {
    const json::Value* info = params != nullptr && params->is_object() ? params->find("clientInfo") : nullptr;
    const json::Value* name = info != nullptr && info->is_object() ? info->find("name") : nullptr;
    if (name != nullptr && name->is_string()) client_ = name->as_string();
  }

  std::string call(const json::Value& id, const json::Value* params) {
    const json::Value* name = params != nullptr && params->is_object() ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) return error_response(id, kInvalidParams, "Invalid params");
    const std::vector<const McpTool*> offered = offered_tools(tools_.read_only);
    const auto tool = std::find_if(offered.begin(), offered.end(),
                                   [&](const McpTool* t) { return t->name == name->as_string(); });
    if (tool == offered.end()) return error_response(id, kInvalidParams, "Unknown tool: " + name->as_string());
    Result<Operation> operation = mcp_tool_operation(**tool, params->find("arguments"));
    if (!operation.ok()) return error_response(id, kInvalidParams, "Invalid params: " + operation.message());
    Result<json::Value> answer = tools_.run(std::move(*operation));
    if (!answer.ok()) return response(id, tool_result(answer.message(), std::nullopt));
    // No answer carries a secret to the agent: the accounts tool keeps its own shape, the others
    // lose every member that holds a credential and every text that looks like a key.
    json::Value shown = (*tool)->name == kAccountsTool ? accounts_tool_answer(*answer) : without_secrets("", *answer);
    // Structured content is an object; an answer that is none stands under "answer".
    if (!shown.is_object()) shown = json::Value::object({{"answer", std::move(shown)}});
    std::string text = json::write_value(shown);
    tools_.answered(client_);
    return response(id, tool_result(std::move(text), std::move(shown)));
  }

  const McpTools& tools_;
  std::optional<std::string> client_;
};

}  // namespace

json::Value accounts_tool_answer(const json::Value& snapshot) {
  const json::Value* accounts = snapshot.is_object() ? snapshot.find("accounts") : nullptr;
  const json::Value* projects = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  json::Value::Items groups;
  if (projects != nullptr && projects->is_array()) {
    for (const json::Value& project : projects->items()) {
      const json::Value* pool = project.is_object() ? project.find("pool") : nullptr;
      const json::Value* name = project.is_object() ? project.find("name") : nullptr;
      groups.push_back(json::Value::object({{"pool", pool != nullptr ? *pool : json::Value::null()},
                                            {"name", name != nullptr ? *name : json::Value::null()}}));
    }
  }
  return json::Value::object(
      {{"accounts", accounts != nullptr && accounts->is_array() ? without_secrets("accounts", *accounts) : json::Value::array()},
       {"groups", json::Value::array(std::move(groups))}});
}

void serve_mcp(std::istream& in, std::ostream& out, const McpTools& tools) {
  McpSession session(tools);
  std::string line;
  bool too_long = false;
  auto answer_line = [&] {
    if (line.ends_with('\r')) line.pop_back();
    std::optional<std::string> answer;
    if (too_long) {
      answer = error_response(json::Value::null(), kParseError, "Parse error");
    } else if (!line.empty()) {
      answer = session.answer(line);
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
