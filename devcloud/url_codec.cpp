/*
 * Percent-decodes and percent-encodes text for the B2 and S3 storage protocols and checks B2 file
 * names. Encoding works byte by byte through is_unreserved and append_escape, so a multi-byte
 * UTF-8 character becomes one escape per byte. Decoding also works on bytes and checks nothing
 * about the result. b2_name_problem runs its checks in a fixed order and reports the first rule a
 * name breaks.
 */
#include "url_codec.h"

namespace devcloud {
namespace {

// Returns the digit's value 0–15 for either letter case, or -1 for anything else, which
// percent_decode treats as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unreserved set: ASCII letters, digits and '-', '.', '_', '~'. Bytes of 0x80 and above never
// pass, so non-ASCII text is always escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escape(std::string& out, unsigned char c) {
  static const char* kDigits = "0123456789ABCDEF";
  out.push_back('%');
  // High nibble, then low nibble, in upper-case hex: the byte 0xE9 appends '%', 'E', '9'.
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 15]);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the '%'. In "a%4" the '%' sits at i=1 and i+2=3 equals the
      // size 3, so the text is refused instead of read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2F" gives hi=2 and lo=15, so 47, which is '/'. The decoded byte is not looked
      // at again, so "%2541" yields "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string b2_encode_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (is_unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string aws_uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    unsigned int cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A truncated sequence is refused: a lead byte 0xC3 as the last byte makes i+1 equal the size.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> b2_name_problem(std::string_view name) {
  // The checks run in this order, so a name that is both over 1024 bytes and not UTF-8 gets the
  // length message.
  if (name.empty()) return "File names must be at least 1 byte";
  if (name.size() > 1024) return "File names must be at most 1024 bytes";
  if (!is_valid_utf8(name)) return "File names must be valid UTF-8";
  for (unsigned char c : name) {
    if (c < 32) return "File names must not contain control characters";
    if (c == 127) return "File names must not contain DEL";
    if (c == '\\') return "File names must not contain backslashes";
  }
  if (name.front() == '/' || name.back() == '/') return "File names must not start or end with '/'";
  if (name.find("//") != std::string_view::npos) return "File names must not contain '//'";
  size_t start = 0;
  // Walks the '/'-separated segments. The earlier checks rule out empty segments. For "a/b", start
  // 0 finds the slash at 1 (len 1); start 2 then finds none, and len is 3-2=1.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    size_t len = (slash == std::string_view::npos ? name.size() : slash) - start;
    if (len > 250) return "File name segments must be at most 250 bytes";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace devcloud
