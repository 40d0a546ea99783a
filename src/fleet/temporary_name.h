// temporary_name.h: temporaryName, a name beside a file for its temporary
// that nobody can guess ahead: "PATH.tmp." and 16 hex digits from the
// system's random source.
//
// A name is only ever used with createNewFile (system.h), which fails
// rather than follow or reuse anything found there; the caller tries
// another name then.
#pragma once

#include <string>

namespace cfgsnap::fleet {

std::string temporaryName(const std::string& path);

}  // namespace cfgsnap::fleet
