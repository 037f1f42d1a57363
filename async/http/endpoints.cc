#include "async/http/endpoints.h"

#include <cstdlib>

namespace lanternwick {

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string endpoint_variable(std::string_view endpoint) {
  std::string name = "LANTERNWICK_";
  for (char c : endpoint) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    name += c;
  }
  return name + "_BASE";
}

bool acceptable_endpoint_override(std::string_view value) {
  return (value.starts_with("http://127.0.0.1:") || value.starts_with("https://127.0.0.1:")) &&
         value.find('@') == std::string_view::npos;
}

std::string endpoint_base(std::string_view endpoint, std::string_view default_base,
                          const EnvLookup& environment) {
  auto value = environment(endpoint_variable(endpoint));
  if (value && acceptable_endpoint_override(*value)) return *value;
  return std::string(default_base);
}

}  // namespace lanternwick
