// The checks of the operator's own words: which operations may be taken from the control channel
// and the non-owner road (`operator_words_scope`), and whether a `Decision` carries complete,
// plausible words (`check_operator_words`).
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/operations/operation.h"

namespace lanternwick {

inline constexpr char kWordsOpenOnly[] =
    "The operator's words open only raising, clearing or doubling a ceiling, deleting a group, "
    "replacing or removing a key, and moving or handing over an account.";
inline constexpr char kOnlyWindowAnswers[] =
    "Only the Lanternwick window answers as the window. Keep a ceiling from here, or double it in "
    "the window.";
inline constexpr char kCarryOperatorWords[] =
    "Carry the operator's own words: by operator, the instruction as said (at most 500 characters), "
    "when it was said (RFC 3339) and where.";

// A refusal text for an operation that may not be taken from outside the window, else none.
// Looks through `revealed` and `on_operators_word`.
std::optional<std::string> operator_words_scope(const Operation& operation);

// None when the words are acceptable, else kCarryOperatorWords.
std::optional<std::string> check_operator_words(const op::Decision& decision);

// An RFC 3339 date and time: YYYY-MM-DD, "T" (or "t"), hh:mm:ss, optional fraction, then "Z" (or
// "z") or an offset +hh:mm / -hh:mm, naming a real day of its month.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace lanternwick
