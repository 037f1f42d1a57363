#include "app/commands/native_language.h"

#include "base/text.h"

namespace lanternwick {

bool prefers_russian(std::span<const std::string> preferred_languages) {
  if (preferred_languages.empty()) return false;
  std::string first;
  for (char c : preferred_languages.front()) first.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const size_t begin = first.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return false;
  first = first.substr(begin, first.find_last_not_of(" \t\n\r\f\v") - begin + 1);
  if (first == "ru") return true;
  return first.size() > 2 && first.compare(0, 2, "ru") == 0 && (first[2] == '-' || first[2] == '_' || first[2] == '.');
}

bool NativeLanguage::russian() {
  int state = state_.load();
  if (state == kUnknown) {
    const int first = system_ && system_() ? kRussian : kEnglish;
    // A `set_language` that came in meanwhile wins.
    state_.compare_exchange_strong(state, first);
    state = state_.load();
  }
  return state == kRussian;
}

TrayMenu tray_menu_texts(bool russian, const std::optional<std::string>& pending_version) {
  TrayMenu menu;
  menu.push_back({"open", russian ? "Открыть Lanternwick" : "Open Lanternwick"});
  if (pending_version) {
    menu.push_back({"update", (russian ? "Перезапустить для обновления до " : "Restart to update to ") + *pending_version});
  }
  menu.push_back(kTraySeparator);
  menu.push_back({"quit", russian ? "Завершить Lanternwick" : "Quit Lanternwick"});
  return menu;
}

}  // namespace lanternwick
