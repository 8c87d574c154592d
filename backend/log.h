#pragma once
// The service's one logging helper: plain lines on stdout, each flushed at once so a
// supervising shell (or a test reading the pipe) sees them in order as they happen.
#include <exception>
#include <string>
#include <string_view>

namespace lr {

// Writes one line (a newline is appended) to stdout and flushes. Thread-safe.
void log_line(std::string_view line);

// Writes one line to stderr and flushes. Thread-safe.
void log_error(std::string_view line);

// Reports an unexpected failure on stderr: the context, the exception's type and
// message, and a backtrace of the reporting site.
void log_exception(std::string_view context, const std::exception& e);
void log_unknown_exception(std::string_view context);

// Demangled dynamic type name of an exception, used where log texts name "the error type".
std::string exception_type_name(const std::exception& e);

}  // namespace lr
