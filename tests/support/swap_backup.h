// A claude-swap backup in a test's home folder, laid out as claude-swap writes it: the index
// "sequence.json", each account's credential as base64 broken over lines in "credentials", its
// Claude Code settings in "configs", and live profiles in "sessions".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"

namespace lanternwick::testing {

// A Claude Code credential document.
inline std::string claude_credential(const std::string& name, int64_t expires_ms) {
  return R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + name + R"(","refreshToken":"sk-ant-ort01-)" + name +
         R"(","expiresAt":)" + std::to_string(expires_ms) + "}}";
}

// Claude Code settings naming an account.
inline std::string claude_settings(const std::string& uuid, const std::string& email, const std::string& organization) {
  return R"({"oauthAccount":{"accountUuid":")" + uuid + R"(","emailAddress":")" + email +
         R"(","organizationUuid":")" + organization + R"("},"theme":"dark"})";
}

class SwapBackup {
 public:
  explicit SwapBackup(const std::filesystem::path& home) : folder_(home / ".claude-swap-backup") {
    for (const char* inner : {"credentials", "configs", "sessions"}) std::filesystem::create_directories(folder_ / inner);
  }
  const std::filesystem::path& folder() const { return folder_; }

  // "sequence.json" with `accounts` as its "accounts" object.
  void index(const std::string& accounts) const { write(folder_ / "sequence.json", R"({"accounts":)" + accounts + "}"); }
  // The credential as claude-swap keeps it: base64, 16 digits a line.
  void credential(const std::string& slot, const std::string& email, const std::string& bytes) const {
    const std::string encoded = base64_encode(bytes);
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += 16) lines += encoded.substr(i, 16) + "\n";
    write(credential_path(slot, email), lines);
  }
  std::filesystem::path credential_path(const std::string& slot, const std::string& email) const {
    return folder_ / "credentials" / (".creds-" + slot + "-" + email + ".enc");
  }
  void config(const std::string& slot, const std::string& email, const std::string& settings) const {
    write(folder_ / "configs" / (".claude-config-" + slot + "-" + email + ".json"), settings);
  }
  // A live profile folder in "sessions" with its settings and credential.
  void profile(const std::string& name, const std::string& settings, const std::string& credential) const {
    std::filesystem::create_directories(folder_ / "sessions" / name);
    write(folder_ / "sessions" / name / ".claude.json", settings);
    write(folder_ / "sessions" / name / ".credentials.json", credential);
  }
  void menubar(bool auto_switch) const {
    write(folder_ / "menubar_settings.json", std::string(R"({"auto_switch_enabled":)") + (auto_switch ? "true" : "false") + "}");
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace lanternwick::testing
