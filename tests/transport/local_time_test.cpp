// Tests of the log-style stamp of a given moment: the fixed numeric form,
// and agreement with the stamp of the clock read now.
#include "transport/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace cfgsnap::transport {
namespace {

TEST(LocalStampAt, AgreesWithTheStampTakenAtTheSameSecond) {
  // The clock may tick between the two readings; a few tries find a pair
  // within one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const LocalStamp now = takeLocalStamp();
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;
    const LocalStamp given = localStampAt(before);
    EXPECT_EQ(given.date, now.date);
    EXPECT_EQ(given.time, now.time);
    EXPECT_EQ(given.date.size(), 10u);
    EXPECT_EQ(given.time.size(), 8u);
    return;
  }
  FAIL() << "the clock never stood still for one reading";
}

#ifndef _WIN32
// Runs with the time zone set to `zone` and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocalStampAt, ShowsTheMomentInTheLocalZoneOnA24HourClock) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* date;
    const char* time;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01", "00:00:00"},
      {"UTC0", 1234567890, "2009/02/13", "23:31:30"},
      // Three hours east of UTC: the same moment is the next day.
      {"XYZ-3", 1234567890, "2009/02/14", "02:31:30"},
      {"XYZ+5", 986354454, "2001/04/03", "22:20:54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.when));
    const TimeZone zone(c.zone);
    const LocalStamp stamp = localStampAt(c.when);
    EXPECT_EQ(stamp.date, c.date);
    EXPECT_EQ(stamp.time, c.time);
  }
}

TEST(LocalStampAt, GivesEmptyTextsForAMomentTheClockCannotShow) {
  const LocalStamp stamp = localStampAt(static_cast<std::time_t>(-1));
  EXPECT_EQ(stamp.date, "");
  EXPECT_EQ(stamp.time, "");
}
#endif

}  // namespace
}  // namespace cfgsnap::transport
