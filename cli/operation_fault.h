// What the operation reader found wrong with a request, told to the person who typed it: the
// reader's message without anything of the request that may be a key.
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lanternwick {

// The reader's `message` without the texts of the values it quotes, without an unknown variant's
// word and without an unknown field's name when that looks like a key; the names the reader
// expected stand on a line of their own ("unknown variant, expected one of:\n`a`, `b`").
std::string operation_fault_text(std::string_view message);

}  // namespace lanternwick
