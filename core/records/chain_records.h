// Fallback chains of the account store (`Chain`, its scope `ChainScope` and its `Executor`s) and
// their JSON form. The readers of `ChainScope` and `Executor` are also the ones the operation
// format uses. Readers check form only: an empty or overlong executor list, repeated scopes and
// an executor with both an account and a key all load unchanged.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick {

// The machine, a group by its pool, or a workflow by its id. Two scopes are equal when their
// kinds are equal and, for a group or a workflow, their texts are equal byte for byte.
struct ChainScope {
  enum class Kind { machine, project, workflow };
  Kind kind = Kind::machine;
  std::string name;  // the pool of a project scope, the id of a workflow scope; empty otherwise

  static ChainScope machine() { return {}; }
  static ChainScope project(std::string pool) { return {Kind::project, std::move(pool)}; }
  static ChainScope workflow(std::string id) { return {Kind::workflow, std::move(id)}; }
  friend bool operator==(const ChainScope&, const ChainScope&) = default;
};

std::string_view chain_scope_kind_name(ChainScope::Kind kind);  // "machine", "project", "workflow"

struct Executor {
  std::string agent;                      // an agent catalog id
  std::optional<std::string> account_id;  // an `Account` or `KimiAccount` id
  std::optional<std::string> key;         // a paid key's vault name
  friend bool operator==(const Executor&, const Executor&) = default;
};

struct Chain {
  ChainScope scope;
  std::vector<Executor> executors;  // in the order they are tried
  int64_t updated_at = 0;
  friend bool operator==(const Chain&, const Chain&) = default;
};

Result<ChainScope> read_chain_scope(const json::Value& value);
Result<Executor> read_executor(const json::Value& value);
Result<Chain> read_chain(const json::Value& value);
Result<std::vector<Chain>> read_chains(const json::Value& value);

void write_chain_scope(json::Writer& w, const ChainScope& scope);
void write_executor(json::Writer& w, const Executor& executor);
void write_chain(json::Writer& w, const Chain& chain);
// The snapshot's "chains" entry; the snapshot writes it only when there are chains.
void write_snapshot_chains(json::Writer& w, const std::vector<Chain>& chains);

}  // namespace lanternwick
