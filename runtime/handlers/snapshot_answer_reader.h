// Reading a `snapshot` answer back into the store's record type for the onboarding checklist,
// leniently: only the accounts, groups, organizations, machines and the side tables the checklist
// looks at are read; an element that does not read is dropped, a map with one bad entry is left
// empty, and `incomplete` says that something was left out. The answer's other members are never
// looked at. Records are read in the stored form; accounts, groups, machines and usage readings
// ignore members they do not know, the other records refuse them.
// Thread-safety: a pure function; call from any thread.
#pragma once

#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

struct SnapshotAnswerRead {
  Snapshot snapshot;
  bool incomplete = false;
};

// REQUIRES: `answer` is a JSON object.
SnapshotAnswerRead read_snapshot_answer(const json::Value& answer);

}  // namespace lanternwick
