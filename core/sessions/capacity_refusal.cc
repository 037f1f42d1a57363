#include "core/sessions/capacity_refusal.h"

#include <charconv>
#include <cmath>

#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

constexpr char kComputerFull[] =
    "At capacity: this computer runs as many coding sessions as its limit allows. The start waits until one ends.";
constexpr char kGroupFull[] =
    "At capacity: this folder's group runs as many coding sessions as its limit allows. The start waits until one "
    "of them ends.";

double number_or(const json::Value& refusal, std::string_view key, double fallback) {
  const json::Value* v = refusal.find(key);
  double d = 0;
  if (v == nullptr || !v->is_number() || !v->get_double(d)) return fallback;
  return d;
}

// The shortest plain decimal that reads back as `d`: no exponent, no fraction when whole.
std::string plain_number(double d) {
  if (d == 0 || !std::isfinite(d)) return "0";
  char buffer[400];  // the longest fixed form of a double has some 330 characters
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

std::string member_text(const json::Value& refusal, std::string_view key) {
  const json::Value* v = refusal.find(key);
  return v != nullptr ? json::write_value(*v) : "null";
}

std::string_view reason_of(const json::Value& refusal) {
  if (!refusal.is_object()) return {};
  const json::Value* v = refusal.find("reason");
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

std::string disk_low_message(const json::Value& refusal) {
  const double free = refusal.is_object() ? number_or(refusal, "free_gb", 0) : 0;
  const double floor = refusal.is_object() ? number_or(refusal, "floor_gb", 14) : 14;
  return "This computer's disk has " + plain_number(free) + " GB free, under its " + plain_number(floor) +
         " GB floor, so no session starts by itself. Free some space; the start is tried again on the next pass.";
}

std::string capacity_refusal(const json::Value& refusal) {
  const std::string_view reason = reason_of(refusal);
  if (reason == "disk_low") return disk_low_message(refusal);
  if (reason == "group_at_capacity") {
    const json::Value* group = refusal.find("group");
    const std::string name = group != nullptr && group->is_string() ? group->as_string() : "?";
    return std::string(kGroupFull) + " Group " + name + ": " + member_text(refusal, "group_used") + " of " +
           member_text(refusal, "group_cap") + ".";
  }
  return kComputerFull;
}

}  // namespace lanternwick
