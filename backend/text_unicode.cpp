/*
 * Reads UTF-8 one code point at a time through decode, which returns 0 for any invalid sequence.
 * Each public function decides what happens to such a byte: trimming treats it as content,
 * lower-casing copies it unchanged, to_valid_utf8 replaces it with U+FFFD and char_count counts it
 * as one character. Non-ASCII case mapping goes through a UTF-8 locale created once and kept apart
 * from the process's global locale.
 */
#include "text_unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

namespace lr::text {
namespace {

// Decodes one code point at s[i]; returns its length in bytes, 0 for an invalid sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
  // 11110xxx 4. A continuation byte or 0xF8 and above gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, C0 80 assembles to 0, below the 0x80 minimum for two bytes, so it is rejected as
  // overlong.
  if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

// The branches mirror decode's length classes; the value is written without any validity check of
// its own.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A UTF-8 locale for case mapping, independent of the process's own locale settings.
locale_t utf8_locale() {
  // The names are tried in order and the result is cached; if none exists, the null locale makes
  // lower_unicode change only ASCII.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t n = decode(s, begin, cp);
    // Stopping at an invalid byte as well means that byte and everything after it are never
    // trimmed from the front.
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // The end: walk forward, remembering where the last non-space character ended.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      // An invalid byte counts as content, so the end moves past it.
      end = ++i;
      continue;
    }
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    i += n;
    if (cp < 0x80) {
      // ASCII takes std::tolower directly; for example "Ä" (C3 84) becomes U+00E4 (C3 A4) through
      // towlower_l when a locale exists.
      out += static_cast<char>(std::tolower(static_cast<int>(cp)));
    } else if (loc) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the longest prefix that could still have begun a valid sequence, at least one
    // byte: a lead byte followed by fitting continuation bytes is one invalid subpart.
    auto b = static_cast<unsigned char>(s[i]);
    // C0, C1, F5 and above, and stray continuation bytes can start nothing valid, so each takes
    // exactly one replacement.
    size_t want = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
    size_t j = i + 1;
    for (; j < s.size() && j < i + want; ++j) {
      auto c = static_cast<unsigned char>(s[j]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte has narrowed ranges, which exclude overlongs (E0, F0), surrogates
      // (ED) and values past U+10FFFF (F4). For example, ED A0 80 stops at A0 and yields three
      // replacements, while E2 82 followed by "A" yields one replacement and then "A".
      if (j == i + 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
    }
    out += kReplacement;
    i = j;
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    // An invalid byte advances by one, so "a", 0xFF, "é" counts as 3.
    i += n ? n : 1;
  }
  return count;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Every byte that is not 10xxxxxx starts a character, and the cut falls just before the
    // (n+1)th start. With n=1 on "éa", the result is the two bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

}  // namespace lr::text
