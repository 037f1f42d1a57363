// The host of an http or https address, read as a browser reads it: a bracketed IPv6 address, or
// a name that is percent-decoded, mapped to ASCII by the IDNA rules of the web (UTS #46,
// non-transitional, no hyphen or length checks) and, when its last label is a number, read as an
// IPv4 address whose parts may be written in decimal, octal (a leading 0) or hexadecimal ("0x").
// Used by the sign-in callback to tell whether a request target still names a valid address.
// Thread-safety: pure; any thread.
#pragma once

#include <string_view>

namespace lanternwick {

// Whether `host` (the text between the userinfo and the port, brackets included) is a valid host
// of an http address.
bool is_url_host(std::string_view host);

}  // namespace lanternwick
