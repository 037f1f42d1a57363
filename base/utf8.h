// UTF-8 text as code points: decoding with or without replacement, Unicode white space, and the
// control-character test that names, folders and labels share.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

// The code points of `text`, or nothing when it is not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF are invalid).
std::optional<std::u32string> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD, one replacement per maximal invalid
// subpart, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view text);

// Characters with the Unicode White_Space property (tab to carriage return, space, U+0085,
// no-break, Ogham, the U+2000 group, line and paragraph separators, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// C0 controls, DEL and C1 controls: U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t c);

// `text` (invalid bytes replaced first) with every control character turned into one space.
std::string strip_control_chars(std::string_view text);

// The longest start, and the longest end, of `text` made of whole characters and at most `bytes`
// bytes long. Invalid bytes count as characters of one byte.
std::string_view utf8_prefix_within(std::string_view text, size_t bytes);
std::string_view utf8_suffix_within(std::string_view text, size_t bytes);

// The first `count` characters of `text` (all of it when shorter); text that is not valid UTF-8
// is cut at `count` bytes.
std::string utf8_first_characters(std::string_view text, size_t count);

// `text` without Unicode white space at either end. Invalid bytes count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// The words of `text` separated by runs of Unicode white space; invalid bytes count as non-space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The UTF-8 form of one code point. REQUIRES: a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace lanternwick
