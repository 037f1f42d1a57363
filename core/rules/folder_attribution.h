// The attribution of a folder to a project: one JSON document describes the folder, the home
// folder, the temporary roots, the known projects with their folders and sources, the folder's
// git facts and optionally an explicit choice, earlier work, tombstones and containers; fifteen
// rules tried in a fixed order give the decision: attached to one project, ambiguous between
// several, refused for a reason, a new root, or a fault for an invalid input.
// Paths are rooted keys: "/" or a drive root ("C:/"), then non-empty segments joined by single
// slashes, no trailing slash, no "." or ".." segment, at most 4096 characters.
// Thread-safety: a pure computation; reads no file and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_value.h"

namespace lanternwick {

struct Attribution {
  // {"outcome": "attached", "project", "rule"}, {"outcome": "ambiguous", "rule", "projects"},
  // {"outcome": "refused", "reason"}, {"outcome": "new", "root"} or {"fault": "input-invalid"}.
  json::Value decision;
  // What an attachment or a new root rests on: {"path", "commonDir", "origin", "toplevel"}, each a
  // text or null; "origin" is the checkout's origin remote cleaned of credentials, or null when it
  // showed any sign of a secret.
  std::optional<json::Value> evidence;
  uint8_t step = 0;  // the rule that decided, 1 to 15; 0 for the fault
};

Attribution attribute_folder(const json::Value& input);

// Whether `text` is a path key the attribution accepts (the form above).
bool is_attribution_path(const std::string& text);

}  // namespace lanternwick
