// The step ladder: for a group whose accounts ran out of room, the next step that keeps one of
// its sessions working, chosen from the seats the caller knows (on this computer and on the
// person's other computers). Rungs are tried in order (a seat of the group itself, a seat lent
// from another group here, a seat moved from another computer, the chain's next engine, a wait
// for the next reset); each rung passed over is named with a reason word, and a rung that
// applies but that the caller does not carry out is returned as a hold.
// Thread-safety: pure functions over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "core/continuity/continuity_state.h"
#include "core/rules/organizations.h"

namespace lanternwick::continuity {

struct StepSeat {
  std::string account;
  std::string group;
  std::optional<std::string> machine;  // absent: a seat of this computer
  std::vector<std::string> contexts;   // "personal" for a seat of no organization
  std::vector<std::string> isolated;
  std::vector<std::string> serves;
  bool room = false;
  std::optional<int64_t> free_at;
  std::optional<double> used_percent;
  bool movable = true;
};

struct StepContext {
  std::string group;
  std::vector<StepSeat> seats;
  std::set<std::string> protected_groups;
  std::vector<Rung> held;
  std::optional<GroupContext> group_context;  // absent: no context test
  std::optional<std::string> engine;
  bool protected_unread = false;
};

struct SkippedRung {
  Rung rung = Rung::same_group;
  std::string why;
};

struct StepHold {
  Rung rung = Rung::same_group;
  std::string code;
  std::optional<std::string> account;
  std::optional<std::string> from;
  std::optional<std::string> machine;
  std::optional<std::string> engine;
  std::string prerequisite;
};

struct ContinuityStep {
  Rung rung = Rung::wait;
  std::optional<std::string> account;
  std::optional<std::string> from;
  std::optional<std::string> machine;
  std::optional<std::string> engine;
  std::vector<SkippedRung> skipped;
  std::optional<int64_t> earliest_reset;
  std::vector<StepHold> holds;
};

inline constexpr char kMovePrerequisite[] = "LW-663 stage 5b: the borrower's pass";
inline constexpr char kEnginePrerequisite[] =
    "LW-802: the hand-over of a session with no workflow to the chain's next engine";

ContinuityStep choose_continuity_step(const StepContext& context);

// The seat that can lend to the context's group (of this computer, or of other computers), or
// the reason word why none can.
std::variant<StepSeat, std::string> find_lender(const StepContext& context, bool elsewhere);
// From when the seat could serve the context's group; none when it never could, as known.
std::optional<int64_t> seat_back_at(const StepContext& context, const StepSeat& seat);
// Another account on the same computer that serves `seat`'s group.
bool is_group_sibling(const StepSeat& seat, const StepSeat& other);

// The wire form; its objects are built with their members in ascending byte order.
json::Value step_to_json(const ContinuityStep& step);
json::Value skipped_to_json(const std::vector<SkippedRung>& skipped);

// A seat as a request document describes it: a missing member or one of another type takes its
// default, and an element that is not an object takes every default.
StepSeat read_step_seat(const json::Value& element);

}  // namespace lanternwick::continuity
