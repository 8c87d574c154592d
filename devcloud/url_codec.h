#pragma once
// Percent-encoding as the two storage protocols use it. They differ in small ways that
// matter: B2 reads "+" in a file-name header as a space, S3 signs the path exactly as sent.
#include <optional>
#include <string>
#include <string_view>

namespace devcloud {

// Decodes %XX escapes; with `plus_as_space` a "+" becomes a space (B2's file-name rule).
// A "%" not followed by two hex digits makes the whole text invalid (nullopt).
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space);

// Percent-encodes a B2 file name for a header or URL: unreserved characters and "/" stay,
// every other byte becomes %XX (upper-case hex).
std::string b2_encode_name(std::string_view name);

// AWS "UriEncode": unreserved characters stay, others become %XX; "/" stays when asked.
std::string aws_uri_encode(std::string_view s, bool keep_slash);

bool is_valid_utf8(std::string_view s);

// Checks B2's file-name rules; returns the refusal text, or nullopt when the name is fine.
std::optional<std::string> b2_name_problem(std::string_view name);

}  // namespace devcloud
