/*
 * Writes log lines and exception reports to stdout or stderr under one process-wide lock, so lines
 * from concurrent threads never interleave. An exception report gives the context, the demangled
 * exception type, its message and a backtrace, all written while the lock is held.
 */
#include "log.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace lr {
namespace {
// A single lock for both streams, so a backtrace stays directly under its exception line.
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write_backtrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  if (!names) return;
  std::fputs("Traceback (most recent call first):\n", stderr);
  // Starts at 1 to skip write_backtrace's own frame.
  for (int i = 1; i < n; ++i) std::fprintf(stderr, "  %s\n", names[i]);
  std::free(names);
}
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lk(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void log_error(std::string_view line) {
  std::lock_guard lk(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string exception_type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails.
  std::string out = (status == 0 && dem) ? dem : raw;
  std::free(dem);
  return out;
}

void log_exception(std::string_view context, const std::exception& e) {
  std::lock_guard lk(out_mutex());
  std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(context.size()), context.data(),
               exception_type_name(e).c_str(), e.what());
  write_backtrace();
  std::fflush(stderr);
}

void log_unknown_exception(std::string_view context) {
  std::lock_guard lk(out_mutex());
  std::fprintf(stderr, "%.*s: unknown exception\n", static_cast<int>(context.size()),
               context.data());
  write_backtrace();
  std::fflush(stderr);
}

}  // namespace lr
