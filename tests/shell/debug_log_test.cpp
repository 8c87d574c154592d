/*
 * Checks write_line under concurrency: four threads write long lines into one pipe while a reader
 * drains it. Every collected line must then carry the prefix and consist of a single repeated
 * letter, at the length that letter's thread used.
 */
#include "debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Lines from several threads arrive whole, each on its own line.
TEST(DebugLog, LinesFromManyCallersAreWrittenWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string body(3000 + t, static_cast<char>('a' + t));  // larger than a pipe's atomic write
      for (int i = 0; i < kLines; ++i) lr::shell::write_line(fds[1], "[lr-debug] " + body);
    });
  }
  // The write end is closed only after every writer is done; that gives the reader its end of
  // input, so reader.join() can return.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::istringstream in(collected);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[lr-debug] ", 0), 0u);
    std::string body = line.substr(11);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
    // The length ties each line to its writer: letter a means 3000 bytes and d means 3003, so a
    // line cut or joined with another fails here.
    EXPECT_EQ(body.size(), 3000u + static_cast<size_t>(body[0] - 'a'));
  }
  EXPECT_EQ(count, kThreads * kLines);
}
