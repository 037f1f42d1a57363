// The `project list` answer: the store's groups as another machine's dispatch reads them. Each
// group of the snapshot answer with its repository roots ("roots": {"folder","remote"} for each
// folder that is the top of a checkout with an origin), its accounts ({"enabled","id","provider"}
// of the accounts kept in it) and the ids shared into it ("shared_accounts").
// Thread-safety: no state; any thread; reads each folder's git files, so it blocks.
#pragma once

#include "base/json/json_value.h"

namespace lanternwick {

// {"projects":[...]} from a snapshot answer; an answer without projects gives an empty list.
json::Value project_list_answer(const json::Value& snapshot);

}  // namespace lanternwick
