#include "core/programs/bundle_install.h"

#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/update_signature.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kStagingPrefix[] = ".orvane-lanternwick-";
constexpr uint64_t kVersionFileLimit = 256;

Error install_failed() { return Error{kInstallFailed, "install_failed"}; }

std::optional<std::string> read_small_file(const fs::path& path, uint64_t limit) {
  auto fd = platform::open_file(path.string(), {.follow_links = false});
  if (!fd.ok()) return std::nullopt;
  platform::OsResult<std::string> text = platform::read_up_to(fd->get(), limit + 1);
  if (!text.ok() || text->size() > limit) return std::nullopt;
  return std::move(*text);
}

// The one top folder of an unpacked archive when it holds the copy's programs and `version`.
std::optional<fs::path> checked_tree(const fs::path& staging, std::string_view version) {
  std::error_code ec;
  std::vector<fs::path> top;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
  if (ec || top.size() != 1) return std::nullopt;
  const fs::path tree = top.front();
  const auto is_plain = [](const fs::path& path, bool directory) {
    auto facts = platform::link_status(path.string());
    return facts.ok() && (directory ? facts->is_directory() : facts->is_regular());
  };
  if (!is_plain(tree, true)) return std::nullopt;
  for (const char* program : {"orvane-lanternwick", "lanternwick"}) {
    if (!is_plain(tree / program, false)) return std::nullopt;
  }
  if (!is_plain(tree / "version", false) || bundle_version(tree) != std::string(version)) return std::nullopt;
  return tree;
}

Status sync_folder(const fs::path& folder) {
  auto fd = platform::open_file(folder.string(), {.directory = true});
  if (!fd.ok() || !platform::full_sync(fd->get()).ok()) return install_failed();
  return {};
}

}  // namespace

Status install_update_bundle(const fs::path& copy_folder, const UpdateBundle& bundle,
                             std::string_view public_key_base64, const platform::UnpackLimits& limits) {
  if (!verify_update_signature(public_key_base64, bundle.version, bundle.archive, bundle.signature).ok()) {
    return Error{kSignatureFailed, "signature_failed"};
  }
  if (bundle.archive.size() > limits.max_bytes) return install_failed();
  // The version names the staging folder: only what a file name can safely hold.
  for (char c : bundle.version) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '-' || c == '+';
    if (!plain) return install_failed();
  }
  if (bundle.version.empty()) return install_failed();
  auto copy = platform::link_status(copy_folder.string());
  if (!copy.ok() || !copy->is_directory()) return install_failed();

  const fs::path parent = copy_folder.parent_path();
  auto staging = platform::make_unique_folder((parent / (kStagingPrefix + bundle.version + "-")).string());
  if (!staging.ok()) return install_failed();
  const fs::path staged = *staging;
  const auto give_up = [&staged] {
    std::error_code ec;
    fs::remove_all(staged, ec);
    return install_failed();
  };
  if (!platform::unpack_tar_gz(bundle.archive, staged.string(), limits).ok()) return give_up();
  const std::optional<fs::path> tree = checked_tree(staged, bundle.version);
  if (!tree) return give_up();
  // The copy's folder keeps its usual mode whatever the archive said.
  if (!platform::change_mode(tree->string(), copy->permissions()).ok()) return give_up();
  if (!platform::exchange_paths(tree->string(), copy_folder.string()).ok()) return give_up();
  // The swap is done; a failed sync of the parent is not a failed install.
  (void)sync_folder(parent);
  return {};
}

void remove_replaced_trees(const fs::path& copy_folder) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(copy_folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0) old.push_back(it->path());
  }
  for (const fs::path& path : old) {
    auto facts = platform::link_status(path.string());
    if (facts.ok() && facts->is_directory()) fs::remove_all(path, ec);
  }
}

std::optional<std::string> bundle_version(const fs::path& copy_folder) {
  std::optional<std::string> text = read_small_file(copy_folder / "version", kVersionFileLimit);
  if (!text) return std::nullopt;
  const std::string_view version = trim_ascii_space(*text);
  if (version.empty() || version.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  return std::string(version);
}

}  // namespace lanternwick
