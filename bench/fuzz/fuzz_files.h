// The driver of the targets over groups of state files: the first byte of an input picks one file
// of the group, the rest becomes that file below an empty data folder, and the file's check runs
// the service's readers (and the changes built on them) over the folder.
// Thread-safety: one fuzzing thread, as the scratch folder it uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fuzz/fuzz_support.h"

namespace lanternwick::fuzz {

struct FileCheck {
  std::string file;  // below the data folder
  std::function<void(const std::filesystem::path& folder, std::string_view input)> check;
};

inline void check_picked_file(const std::vector<FileCheck>& files, const uint8_t* data, size_t size) {
  auto picked = pick(text_of(data, size), files.size());
  if (!picked) return;
  const FileCheck& chosen = files[picked->reader];
  const std::filesystem::path folder = fresh_folder("data");
  put_file(folder / chosen.file, picked->input);
  chosen.check(folder, picked->input);
}

}  // namespace lanternwick::fuzz
