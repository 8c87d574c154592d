/*
 * Writes whole lines to a descriptor. write_line builds the line with its break first, then writes
 * it under one process-wide mutex, retrying partial writes and EINTR; any other write error drops
 * the rest without a report.
 */
#include "debug_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace lr::shell {

void write_line(int fd, std::string_view line) {
  static std::mutex mu;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(mu);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void debug_log_line(std::string_view line) {
  std::string full = "[lr-debug] ";
  full.append(line);
  write_line(STDOUT_FILENO, full);
}

}  // namespace lr::shell
