// A fresh private folder for one test (mkdtemp, mode 0700), removed with everything in it when
// the object goes away. Tests never write into the shared temporary folder itself.
#pragma once

#include <filesystem>
#include <string>

namespace lanternwick::testing {

class TempDir {
 public:
  TempDir();
  // A fresh folder under `base` instead of the shared temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to `name` inside the folder, making its folders, and returns its path; throws when
  // it cannot be written.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  // The whole content of a file, or the empty text when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

// The base of a test's folder of Unix sockets: a socket's path must fit in 108 bytes, which a
// folder below a long TMPDIR does not.
inline const std::filesystem::path kSocketScratchBase = "/tmp";

// Where a test keeps folders that must not lie in a temporary or cache folder (which the folder
// suggestions never offer), wherever the checkout and the build tree lie: a private folder made
// below the home folder the program started with (or the account's home folder), made once per
// program and removed when it exits.
std::filesystem::path outside_scratch_base();

}  // namespace lanternwick::testing
