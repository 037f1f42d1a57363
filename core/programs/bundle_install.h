// Installing a downloaded update of the app in place. The installed copy's folder (the folder of
// `installed_app_folder`) is replaced as a whole: the archive's signature is checked again, the
// archive is unpacked into a fresh ".orvane-lanternwick-<version>-XXXXXX" beside the copy, its
// tree is checked and synced, and the new tree and the copy trade places in one rename. The old
// tree stays in the staging folder until `remove_replaced_trees` at the next start, so the running
// programs are never opened for writing nor removed while they run.
// Thread-safety: any thread may call; every call blocks on the file system (the blocking side).
// Two installs into one copy must not overlap: the update lock serialises them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/tar_gz_unpack.h"

namespace lanternwick {

inline constexpr char kInstallFailed[] = "Could not install the update. Lanternwick tries again within the hour.";
inline constexpr char kSignatureFailed[] =
    "The downloaded update did not pass its signature check and was discarded. Lanternwick tries again within "
    "the hour.";

// A downloaded update: the manifest's version and signature, and the archive's bytes.
struct UpdateBundle {
  std::string version;
  std::string archive;
  std::string signature;  // standard Base64
};

// Installs `bundle` over the copy in `copy_folder` when its signature holds under
// `public_key_base64`. The archive must hold one folder with the regular files
// "orvane-lanternwick", "lanternwick" and "version" (whose text, without its final line break, is
// the bundle's version). Errors: "signature_failed" (nothing written) and "install_failed"
// (staging removed, the copy unchanged).
Status install_update_bundle(const std::filesystem::path& copy_folder, const UpdateBundle& bundle,
                             std::string_view public_key_base64, const platform::UnpackLimits& limits = {});

// Removes the staging folders that earlier installs left beside `copy_folder` (each holds the tree
// it replaced, or a failed unpacking). Called at start, before anything runs from them.
void remove_replaced_trees(const std::filesystem::path& copy_folder);

// The copy's "version" file without the white space at either end; none when it cannot be read,
// is blank or holds more than one line.
std::optional<std::string> bundle_version(const std::filesystem::path& copy_folder);

}  // namespace lanternwick
