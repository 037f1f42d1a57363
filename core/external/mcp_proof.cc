#include "core/external/mcp_proof.h"

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/external/mcp_connection.h"
#include "core/files/private_storage.h"

namespace lanternwick {

std::optional<json::Value> read_mcp_proof(const std::filesystem::path& data_dir) {
  std::optional<json::Value> proof = read_json_capped(data_dir / kMcpProofFile, kMcpProofLimit);
  if (!proof || !proof->is_object()) return std::nullopt;
  return proof;
}

Status write_mcp_proof(const std::filesystem::path& data_dir, const std::optional<std::string>& client, int64_t at) {
  json::Writer w;
  w.begin_object().key("client");
  if (client) {
    w.string(utf8_prefix_within(*client, kMcpClientNameLimit));
  } else {
    w.null();
  }
  w.key("at").integer(at).end_object();
  return write_private_file((data_dir / kMcpProofFile).string(), w.text());
}

}  // namespace lanternwick
