// The `project list` answer: the store's groups as another machine's dispatch reads them. Each
// group of the snapshot answer with its repository roots ("roots": {"folder","remote"} for each
// folder that is the top of a checkout with an origin), its accounts ({"enabled","id","provider"}
// of the accounts kept in it), the ids shared into it ("shared_accounts") and its organizations.
// Thread-safety: no state; any thread; reads each folder's git files, so it blocks.
#pragma once

#include "base/json/json_value.h"

namespace lanternwick {

// Adds to a group of a snapshot answer its organization ids in order ("organizations", whichever
// stored form holds them), their names ("organization_names"; empty when one of them has none in
// the snapshot) and whether one of them is isolated ("isolated"), as another machine reads them
// before it places an account in that group; the group's members stay in ascending order.
void put_group_organizations(json::Value& group, const json::Value& snapshot);

// {"projects":[...]} from a snapshot answer; an answer without projects gives an empty list.
json::Value project_list_answer(const json::Value& snapshot);

}  // namespace lanternwick
