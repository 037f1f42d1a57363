// What the fuzz targets share: a failure that stops the run with what went wrong, the input as
// text (with words replaced and lines taken off it), one private scratch folder per process, and
// the file helpers that let a target hand its input to a reader the way it meets it (a file in a
// data folder) and see what a rewrite left.
// Thread-safety: one fuzzing thread; the scratch folder belongs to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace lanternwick::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` with every `word` in it replaced by `with`.
inline std::string replace_all(std::string text, std::string_view word, std::string_view with) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + with.size())) {
    text.replace(at, word.size(), with);
  }
  return text;
}

// The first line of `input` (without its "\n" or "\r\n"), taken off it.
inline std::string_view take_line(std::string_view& input) {
  const size_t end = std::min(input.find('\n'), input.size());
  std::string_view line = input.substr(0, end);
  input.remove_prefix(std::min(end + 1, input.size()));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first byte picks one of `count` readers; the rest is that reader's input.
struct Picked {
  size_t reader = 0;
  std::string_view input;
};
inline std::optional<Picked> pick(std::string_view input, size_t count) {
  if (input.empty()) return std::nullopt;
  return Picked{static_cast<unsigned char>(input[0]) % count, input.substr(1)};
}

// The scratch folder: made once, and removed with all in it when the process ends normally. The
// folder is a static object that removes itself in its destructor, so the removal never outlives
// the path it names, and it runs after the destructors of every static made later that may still
// use the folder (the targets' store).
class ScratchFolder {
 public:
  // Under the temporary folder, or under `base` when given.
  explicit ScratchFolder(std::optional<std::filesystem::path> base = std::nullopt) {
    std::error_code ec;
    if (!base) base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (*base / "lanternwick-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("no scratch folder", pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private folder (mode 0700) made on first use under the temporary folder.
inline const std::filesystem::path& scratch() {
  static const ScratchFolder folder;
  return folder.path();
}

// An empty private folder `name` inside `parent` (the scratch folder when not given), whatever
// the last input left there.
inline std::filesystem::path fresh_folder(std::string_view name, const std::filesystem::path& parent = scratch()) {
  std::filesystem::path folder = parent / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

// Writes `bytes` to `file` with mode 0600, making its missing folders inside the scratch folder 0700.
inline void put_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  for (std::filesystem::path folder = file.parent_path(); folder.string().size() > scratch().string().size();
       folder = folder.parent_path()) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write the input", file.string());
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The bytes of `file`, or none when it is missing.
inline std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Stops the run unless `file` still holds exactly `bytes`: a refused file is kept as it was.
inline void expect_unchanged(const std::filesystem::path& file, std::string_view bytes, const char* what) {
  std::optional<std::string> now = file_bytes(file);
  if (!now || *now != bytes) fail(what, file.string());
}

}  // namespace lanternwick::fuzz
