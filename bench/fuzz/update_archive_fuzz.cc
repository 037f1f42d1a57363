// libFuzzer target: the update archive as the updater unpacks it, gzip-compressed or plain tar.
// The input is unpacked into an empty folder beside a file that belongs to nobody's archive.
// Checks, whether the archive is taken or refused: nothing outside the folder changed, only
// regular files (mode 0644 or 0755) and folders (0755) were made in it, never a link or any other
// kind, and no more bytes than the limit allows. An unpacked copy's "version" file, as the install
// and the restart read it, gives one line of text or nothing.
#include <sys/stat.h>

#include "bench/fuzz/fuzz_support.h"
#include "core/programs/bundle_install.h"
#include "platform/tar_gz_unpack.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr platform::UnpackLimits kLimits{.max_entries = 64, .max_bytes = 64 * 1024};
constexpr char kBeside[] = "left alone";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path box = fuzz::fresh_folder("archive");
  const fs::path into = box / "into";
  fs::create_directory(into);
  fs::permissions(into, fs::perms::owner_all);
  fuzz::put_file(box / "beside", kBeside);
  (void)platform::unpack_tar_gz(fuzz::text_of(data, size), into.string(), kLimits);

  fuzz::expect_unchanged(box / "beside", kBeside, "a file beside the unpacked folder was changed");
  size_t outside = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(box)) outside += entry.path() != into;
  if (outside != 1) fuzz::fail("the archive made something beside the folder it was unpacked into");
  uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) fuzz::fail("an unpacked entry cannot be looked at", it->path().string());
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      if (mode != 0644 && mode != 0755) fuzz::fail("an unpacked file of another mode", it->path().string());
      bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      if (mode != 0755) fuzz::fail("an unpacked folder of another mode", it->path().string());
    } else {
      fuzz::fail("the archive made something that is neither a file nor a folder", it->path().string());
    }
  }
  if (bytes > kLimits.max_bytes) fuzz::fail("the archive unpacked more bytes than its limit");
  for (const fs::directory_entry& copy : fs::directory_iterator(into)) {
    const std::optional<std::string> version = bundle_version(copy.path());
    if (version && (version->empty() || version->find_first_of("\n\r") != std::string::npos)) {
      fuzz::fail("a copy's version read as more than one line", *version);
    }
  }
  return 0;
}
