// Hiding the names of isolated organizations in answers. An isolated organization keeps its
// names, domains, groups, folders and repositories out of every answer unless the request asks to
// reveal them: `build_isolation_redactions` lists what to hide (from a copy of the store) and
// `finish_operation_context` rewrites an answer with that list.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/rules/organizations.h"

namespace lanternwick {

struct IsolationRedactions {
  // Each text to hide with its placeholder; no text twice; longer texts first.
  std::vector<RedactionEntry> replacements;
  // The pool ids of the groups that belong to isolated organizations, in store order.
  std::vector<std::string> isolated_pools;
  bool empty() const { return replacements.empty() && isolated_pools.empty(); }
};

IsolationRedactions build_isolation_redactions(const Snapshot& snapshot);

// Every occurrence of each listed text replaced by its placeholder, going down the list.
std::string replace_texts(std::string text, const IsolationRedactions& redactions);

// The answer to send: an error keeps its form with its message rewritten; a value has its texts
// rewritten, and the identifying members of objects that belong to an isolated group hidden.
Result<json::Value> finish_operation_context(Result<json::Value> answer, const IsolationRedactions& redactions);

}  // namespace lanternwick
