// local_time.h: the local date and time texts that prefix every log-style
// line, as both tools print them.
//
// takeLocalStamp reads the local clock once and gives the date as
// yyyy/MM/dd and the time as HH:mm:ss on a 24-hour clock (for example
// 2001/04/04 and 03:20:54). localStampAt gives the same two texts for a
// given moment. Should the clock or its conversion fail, the failed text is
// empty; nothing is raised. The caller owns the strings.
#pragma once

#include <ctime>
#include <string>

namespace cfgsnap::transport {

struct LocalStamp {
  std::string date;
  std::string time;
};

LocalStamp takeLocalStamp();
LocalStamp localStampAt(std::time_t when);

}  // namespace cfgsnap::transport
