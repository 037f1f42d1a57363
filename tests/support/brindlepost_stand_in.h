// The Project Brindlepost stand-in (tests/support/programs/brindlepost) installed into a test's own
// folder, where its tools keep their state: "listing" (what the listing prints), "use-secret-mode"
// ("locked" refuses), "secret-NAME" (the secret handed out) and "use-secret-argv" (one JSON line
// of arguments per secret run).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

class BrindlepostStandIn {
 public:
  explicit BrindlepostStandIn(const std::filesystem::path& folder) : home_(folder / "brindlepost") {
    std::filesystem::copy(std::filesystem::path(kStandInsDir) / "brindlepost", home_,
                          std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& home() const { return home_; }
  std::string program() const { return (home_ / "project-brindlepost").string(); }
  void set(const std::string& name, const std::string& text) const { write(home_ / name, text); }
  std::string recorded_argv() const { return TempDir::read(home_ / "use-secret-argv"); }

 private:
  static void write(const std::filesystem::path& file, const std::string& text);
  std::filesystem::path home_;
};

inline void BrindlepostStandIn::write(const std::filesystem::path& file, const std::string& text) {
  FILE* out = std::fopen(file.c_str(), "w");
  std::fputs(text.c_str(), out);
  std::fclose(out);
}

}  // namespace lanternwick::testing
