#pragma once
// Text rules for user-typed values that may hold any script: trimming Unicode white space,
// lower-casing Unicode letters and counting characters rather than bytes. Input is UTF-8;
// invalid byte sequences are kept as they are (never dropped or merged).
#include <cstddef>
#include <string>
#include <string_view>

namespace lr::text {

// True for the code points Python's str.isspace() counts as white space (ASCII white space,
// U+001C-U+001F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_unicode_space(char32_t cp);

// Without surrounding Unicode white space.
std::string trim_unicode(std::string_view s);

// Every letter in its lower-case form (simple one-to-one case mapping of the Unicode
// character database, as the C library's UTF-8 locale knows it; ASCII only when no such
// locale exists).
std::string lower_unicode(std::string_view s);

// Number of characters (code points); an invalid byte counts as one character.
size_t char_count(std::string_view s);

// The first n characters (code points) of UTF-8 text, never cutting one in two.
std::string first_chars(std::string_view s, size_t n);

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD, one per
// maximal invalid subpart (as Python's errors="replace" does): a multi-byte character cut
// at the start of a tail becomes one replacement character per stray continuation byte.
std::string to_valid_utf8(std::string_view s);

}  // namespace lr::text
