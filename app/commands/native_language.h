// The language of the native texts (the tray item's menu and the notices): Russian or English,
// for the whole process. Its first value comes once, at first use, from the person's preferred
// language; after that only `set_language` changes it, and nothing stores it.
// Thread-safety: any thread may call every member.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/desktop_shell.h"

namespace lanternwick {

// Yes when the first preferred language, trimmed and with A-Z lower-cased, is "ru" or begins with
// "ru-", "ru_" or "ru." ; no for an empty list.
bool prefers_russian(std::span<const std::string> preferred_languages);

class NativeLanguage {
 public:
  // `system_prefers_russian` is asked at most once, at the first `russian()`.
  explicit NativeLanguage(std::function<bool()> system_prefers_russian)
      : system_(std::move(system_prefers_russian)) {}

  bool russian();
  void set_russian(bool russian) { state_.store(russian ? kRussian : kEnglish); }

 private:
  static constexpr int kUnknown = 0, kEnglish = 1, kRussian = 2;
  std::function<bool()> system_;
  std::atomic<int> state_{kUnknown};
};

// The tray item's menu in the chosen language: "open", then "update" when a restart into
// `pending_version` waits, then a separator and "quit".
TrayMenu tray_menu_texts(bool russian, const std::optional<std::string>& pending_version);

}  // namespace lanternwick
