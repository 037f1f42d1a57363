// Small routines the proxy's and the control server's request handlers call while reading a
// request: header values as text, the bearer token, constant-time secret comparison, copies out
// of the proxy's per-group tables under their read locks, the folder a request stands for, and
// whether a request came through a group its folder does not belong to.
// Thread-safety: every function may be called from any thread; table lookups hold a table's read
// lock only for the lookup and the copy, and release it on every path.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lanternwick {

// A value behind a read-write lock, shared by the proxy's request handlers (readers) and its
// writers (capability rotation, binding changes).
template <class T>
class RwLocked {
 public:
  template <class F>
  auto read(F&& f) const {
    ReaderLock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto write(F&& f) {
    WriterLock lock(mutex_);
    return f(value_);
  }

 private:
  mutable SharedMutex mutex_;
  T value_ GUARDED_BY(mutex_){};
};

using GroupSalts = std::unordered_map<std::string, std::string>;
using GroupCapabilities = std::unordered_map<std::string, std::vector<std::string>>;
using GroupCapabilityPairs =
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

struct FolderBindings {
  std::vector<std::string> folders;                              // known folders, in order
  std::unordered_map<std::string, std::string> token_folders;    // capability or bearer token
  std::unordered_map<std::string, std::set<std::string>> folder_groups;
};

// The value when every byte is visible ASCII (0x20 to 0x7E) or a tab; otherwise nothing.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);

// What follows a leading "Bearer " (exactly these 7 bytes, case-sensitive); otherwise nothing.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// The text when present, not empty and not equal to `reference`.
std::optional<std::string_view> different_text(std::optional<std::string_view> text,
                                               std::string_view reference);

// True only when `value` is present, as long as `expected` and equal in every byte; equal-length
// texts are compared over their full length, whatever byte differs.
bool secret_equals(std::optional<std::string_view> value, std::string_view expected);

// Copies of one group's entry, or nothing when the group has none.
std::optional<std::string> group_salt(const RwLocked<GroupSalts>& table, const std::string& group);
std::optional<std::vector<std::string>> group_capabilities(const RwLocked<GroupCapabilities>& table,
                                                           const std::string& group);
std::optional<std::vector<std::pair<std::string, std::string>>> group_capability_pairs(
    const RwLocked<GroupCapabilityPairs>& table, const std::string& group);

// The folder a request stands for: the folder bound to its capability text, else to its bearer
// token, else the known folder that most closely holds the working directory named by its body
// (the working directory itself when no known folder holds it); nothing without any of these.
std::optional<std::string> request_folder(const RwLocked<FolderBindings>& bindings,
                                          std::optional<std::string_view> capability,
                                          std::optional<std::string_view> bearer,
                                          std::optional<std::string_view> working_directory);

// True when the known folder holding the working directory has a group set that lacks the
// route's group (an empty set counts as a mismatch); false when nothing is known about it.
bool folder_group_mismatch(const RwLocked<FolderBindings>& bindings,
                           std::optional<std::string_view> working_directory,
                           std::string_view route_group);

// True for a working directory at or inside ".../@orvane/desktop/ceo".
bool is_desktop_ceo_directory(std::optional<std::string_view> working_directory);

}  // namespace lanternwick
