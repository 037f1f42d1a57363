// The packages' release-signing OpenPGP public key, ASCII-armored, as the build was given it (a
// setting of the build; empty when none was given). A copy from the Debian package prints it into
// the commands that check a newer package's checksum file.
#pragma once

#include <string_view>

namespace lanternwick {

std::string_view release_key_text();

}  // namespace lanternwick
