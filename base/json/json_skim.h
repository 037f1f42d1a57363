// Reading a few members of a JSON object without building it: strings are passed over to their
// closing quote and nested values by counting brackets, so a large answer whose bulk is text
// costs one pass and no tree. The skim checks the object's frame (names, colons, commas, closed
// strings and brackets), not the grammar inside the values it passes over; a reader that must
// judge a whole document uses `read_strict`.
//
//   if (auto members = json::skim_object(text)) {
//     for (const auto& [name, value] : *members) ...   // value: the member's raw JSON text
//   }
//   bool framed = json::skim_members(text, [&](const json::SkimmedMember& member) { ... });
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lanternwick::json {

struct SkimmedMember {
  std::string_view name;   // as written between its quotes
  std::string_view value;  // the value's raw text
};

// The members of the object `text` holds (white space around it allowed), in order, repeated
// names kept. None when the text is not one object whose strings and brackets close, or when a
// member name holds an escape (only a full reading settles what it spells).
std::optional<std::vector<SkimmedMember>> skim_object(std::string_view text);

// What the skim hands each member to: the caller's callable by reference, called through a plain
// function pointer (a std::function costs a call more and may allocate). The callable must
// outlive the skim, as a lambda written in the call does.
class MemberVisitor {
 public:
  template <class Visit>
    requires(!std::is_same_v<std::remove_cvref_t<Visit>, MemberVisitor> &&
             std::is_invocable_v<Visit&, const SkimmedMember&>)
  MemberVisitor(Visit&& visit)  // NOLINT(google-explicit-constructor): a lambda converts at the call
      : callable_(&visit), call_([](void* callable, const SkimmedMember& member) {
          (*static_cast<std::remove_reference_t<Visit>*>(callable))(member);
        }) {}
  void operator()(const SkimmedMember& member) const { call_(callable_, member); }

 private:
  void* callable_;
  void (*call_)(void*, const SkimmedMember&);
};

// The same members handed to `visit` one by one as the skim passes them, with nothing kept: false
// when `skim_object` gives none (`visit` may have seen members before the fault).
bool skim_members(std::string_view text, MemberVisitor visit);

// A raw value as a count: a JSON integer that is not negative and fits 64 bits.
std::optional<uint64_t> skimmed_count(std::string_view value);

// A raw value as a string's content when it is a string with no escape and no control character;
// none otherwise (a string with escapes needs a full reading).
std::optional<std::string_view> skimmed_plain_string(std::string_view value);

}  // namespace lanternwick::json
