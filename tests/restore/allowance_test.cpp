// The month window of the restore allowance and the fit of a planned restore, at their
// edges: the last second of a year, month ends of every length, one byte over the limit.
#include <gtest/gtest.h>

#include <ctime>

#include "routes/restore_routes.h"

namespace rr = lr::routes::restore_routes;

namespace {

// Builds the instant from UTC calendar fields with timegm, so the expected strings do not depend
// on the machine's time zone; mon is 1-based here, so utc(2026, 12, 31, ...) sets tm_mon 11 and
// tm_year 126.
std::time_t utc(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

}  // namespace

TEST(Allowance, MonthWindowInUtc) {
  struct Case {
    const char* name;
    std::time_t now;
    const char* start;
    const char* end;
    const char* dashed;
  };
  // The first and last second of a year fall in different months, and the month's end is its last
  // second, whether the month has 28, 29, 30 or 31 days.
  const Case cases[] = {
      {"31 December, midday", utc(2026, 12, 31, 12, 0, 0), "2026-12-01T00:00:00Z", "2026-12-31T23:59:59Z", "2026-12"},
      {"31 December, last second", utc(2026, 12, 31, 23, 59, 59), "2026-12-01T00:00:00Z", "2026-12-31T23:59:59Z",
       "2026-12"},
      {"1 January, first second", utc(2027, 1, 1, 0, 0, 0), "2027-01-01T00:00:00Z", "2027-01-31T23:59:59Z", "2027-01"},
      {"leap February", utc(2028, 2, 29, 8, 0, 0), "2028-02-01T00:00:00Z", "2028-02-29T23:59:59Z", "2028-02"},
      {"plain February", utc(2027, 2, 3, 8, 0, 0), "2027-02-01T00:00:00Z", "2027-02-28T23:59:59Z", "2027-02"},
      {"30-day month", utc(2026, 4, 30, 23, 0, 0), "2026-04-01T00:00:00Z", "2026-04-30T23:59:59Z", "2026-04"},
  };
  for (const auto& c : cases) {
    auto [start, end] = rr::month_window(c.now);
    EXPECT_EQ(start, c.start) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_EQ(rr::month_dashed(c.now), c.dashed) << c.name;
  }
}

TEST(Allowance, PlannedBytesFitUpToTheLimit) {
  struct Case {
    const char* name;
    int64_t used;
    std::optional<int64_t> limit;
    int64_t planned;
    bool fits;
  };
  // These cases expect a fit exactly when used plus planned stays at or under the limit: 900 + 100
  // = 1000 fits, 1001 does not, and with no limit even 1 << 30 fits.
  const Case cases[] = {
      {"exactly the rest", 900, 1000, 100, true},
      {"one byte over", 900, 1000, 101, false},
      {"nothing planned at the limit", 1000, 1000, 0, true},
      {"already over", 1200, 1000, 0, false},
      {"no limit", 1 << 30, std::nullopt, 1 << 30, true},
  };
  for (const auto& c : cases) {
    // A fresh Allowance for each case, so no usage carries over.
    rr::Allowance a;
    a.used = c.used;
    a.limit = c.limit;
    EXPECT_EQ(rr::fits(a, c.planned), c.fits) << c.name;
  }
}
