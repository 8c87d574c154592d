#pragma once

#include <string_view>

namespace lr::shell {

// Writes "[lr-debug] " + line + "\n" to standard output as one write, so that lines from
// different callers never interleave.
void debug_log_line(std::string_view line);

// Writes one whole line (a line break is added) to the given descriptor.
void write_line(int fd, std::string_view line);

}  // namespace lr::shell
