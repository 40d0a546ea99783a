// config_file.h: useConfigFile, cfgsnap-fleet's --config FILE: the long
// options read from a TOML file (TOML v1.0.0) through CLI11's own
// configuration support, so that an option given on the command line
// overrides the file's.
//
// useConfigFile(app) adds --config FILE to `app` and makes it read FILE
// with toml++ when it is given. Call it after every other option is added.
// Each key of the file is the name of one of the app's long options without
// "--"; "inventory" gives the INVENTORY operand. The options with no group
// (the hidden ones, for tests), --help and --config itself are no keys. A
// key's value is, by the option:
//   - a flag: true or false;
//   - an option whose value is a number (type name "N"): an integer, which
//     must pass the option's own checks (its range);
//   - an option whose value is a file or a directory (type name "FILE" or
//     "DIR", and the inventory): a string; a relative path is taken
//     relative to the directory that holds FILE, not to the working
//     directory ("-", the inventory from standard input, stays as it is);
//   - any other option: a string.
//
// Any other key (a table, a misspelt name), a value of another type or out
// of range, or a file that is not TOML makes app.parse raise
// ConfigFileError, whose text names FILE, the line and the key:
//   FILE:LINE: unknown key "KEY"
//   FILE:LINE: KEY: REASON
// The first such error by line is the one raised; the key is printed with
// control octets escaped (printableText). A FILE that cannot be read raises
// CLI11's own CLI::FileError. Nothing is read unless --config is given.
//
// The reader added to `app` keeps a reference to it: `app` must outlive it,
// as it does when the app owns it (it is the app's configuration reader).
#pragma once

#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace cfgsnap::fleet {

class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void useConfigFile(CLI::App& app);

// pathBesideConfig gives `value`, a path written in the configuration file
// at `configPath`, as it is to be opened: unchanged when absolute (or when
// the file's own path has no directory part), otherwise joined to the
// directory of `configPath`. Both are UTF-8.
std::string pathBesideConfig(const std::string& configPath, const std::string& value);

}  // namespace cfgsnap::fleet
