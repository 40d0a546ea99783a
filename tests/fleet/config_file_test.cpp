// Tests of cfgsnap-fleet --config FILE through parseOptions: a file that
// gives every option, the files it refuses (each with its line and key),
// the command line over the file, and relative paths taken from the file's
// directory.
#include "fleet/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "fleet/options.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

class ConfigFileTest : public ::testing::Test {
 protected:
  ConfigFileTest() : scratch_("cfgsnap-fleet-config-") {
    fs::create_directory(scratch_.path() / "etc");
    file_ = utf8(scratch_.path() / "etc" / "fleet.toml");
  }

  void writeConfig(const std::string& text) const {
    std::ofstream out(fs::path(file_), std::ios::binary | std::ios::trunc);
    out << text;
  }

  OptionsResult parse(std::vector<std::string> words) const {
    words.insert(words.begin(), "cfgsnap-fleet");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    return parseOptions(static_cast<int>(argv.size()), argv.data());
  }

  // The file's directory joined to `name`, as the options give it.
  std::string beside(const std::string& name) const { return utf8(scratch_.path() / "etc" / name); }

  testing::ScratchDir scratch_;
  std::string file_;
};

TEST_F(ConfigFileTest, AFileGivesEveryOption) {
  writeConfig(
      "# the nightly run\n"
      "inventory = \"switches\"\n"
      "tftp-server = \"192.0.2.7\"\n"
      "parallel = 8\n"
      "log = \"logs/fleet.log\"\n"
      "json = \"/var/tmp/report.json\"\n"
      "quiet = true\n"
      "receive = \"configs\"\n"
      "listen = \"127.0.0.1:6969\"\n"
      "max-size = 1048576\n");
  const OptionsResult result = parse({"--config", file_});
  const auto* exit = std::get_if<OptionsExit>(&result);
  ASSERT_EQ(exit, nullptr) << exit->text;
  const FleetOptions& options = std::get<FleetOptions>(result);
  EXPECT_EQ(fs::path(options.inventory), fs::path(beside("switches")));
  EXPECT_EQ(options.tftpServer, "192.0.2.7");
  EXPECT_EQ(options.parallel, 8u);
  EXPECT_EQ(fs::path(options.logPath), fs::path(beside("logs/fleet.log")));
  // Absolute stays absolute (on Windows, on the file's drive).
  EXPECT_EQ(fs::path(options.jsonPath), fs::path(beside("")).root_name() / "/var/tmp/report.json");
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(fs::path(options.receiveDir), fs::path(beside("configs")));
  EXPECT_EQ(options.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.listenPort, 6969);
  EXPECT_EQ(options.maxSize, 1048576u);

  // A flag set to false leaves it off; "-" is standard input, no path.
  writeConfig("inventory = \"-\"\ntftp-server = \"192.0.2.7\"\nquiet = false\n");
  const OptionsResult off = parse({"--config", file_});
  ASSERT_TRUE(std::holds_alternative<FleetOptions>(off)) << std::get<OptionsExit>(off).text;
  EXPECT_FALSE(std::get<FleetOptions>(off).quiet);
  EXPECT_EQ(std::get<FleetOptions>(off).inventory, "-");
}

// What an operator does with the shipped file: uncomment the lines. Every
// example value in it must be one the program takes (the options this
// build lacks, such as --notify on Windows, are left out).
TEST_F(ConfigFileTest, EveryExampleInTheShippedFileIsTaken) {
  std::ifstream shipped(fs::path(CFGSNAP_SOURCE_DIR) / "packaging" / "fleet.toml");
  ASSERT_TRUE(shipped.good());
  const char* helpArgv[] = {"cfgsnap-fleet", "--help"};
  const OptionsResult help = parseOptions(2, helpArgv);
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(help));
  const std::string helpText = std::get<OptionsExit>(help).text;
  std::string config;
  std::vector<std::string> keys;
  for (std::string line; std::getline(shipped, line);) {
    if (line.size() < 2 || line[0] != '#' || line.find(" = ") == std::string::npos) continue;
    const std::string key = line.substr(1, line.find(" = ") - 1);
    // An option of this build has a line of its own in the help, "  --KEY"
    // then a blank or the line's end; a mere mention elsewhere is no option.
    const std::regex offered("(^|\\n)  --" + key + "( |\\n)");
    if (key != "inventory" && !std::regex_search(helpText, offered)) continue;
    keys.push_back(key);
    config += line.substr(1) + "\n";
  }
  ASSERT_GE(keys.size(), 10u);
  writeConfig(config);
  const OptionsResult result = parse({"--config", file_});
  const auto* exit = std::get_if<OptionsExit>(&result);
  EXPECT_EQ(exit, nullptr) << (exit != nullptr ? exit->text : "") << config;
}

TEST_F(ConfigFileTest, ARepeatableOptionTakesAListAndAPercentANumber) {
  writeConfig(
      "inventory = \"switches\"\nreceive = \"configs\"\nlisten = \"127.0.0.1\"\n"
      "accept-shrink = [\"10.0.0.1\", \"sw-2\"]\nmax-shrink = 30\n");
  const OptionsResult result = parse({"--config", file_});
  const auto* exit = std::get_if<OptionsExit>(&result);
  ASSERT_EQ(exit, nullptr) << exit->text;
  const FleetOptions& options = std::get<FleetOptions>(result);
  EXPECT_EQ(options.acceptShrink, (std::vector<std::string>{"10.0.0.1", "sw-2"}));
  EXPECT_EQ(options.maxShrinkPercent, 30u);

  // A list element is judged like a single value, with the line.
  writeConfig("inventory = \"s\"\nreceive = \"c\"\nlisten = \"127.0.0.1\"\n"
              "accept-shrink = [\"a\", 5]\n");
  const OptionsResult bad = parse({"--config", file_});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(bad));
  EXPECT_EQ(std::get<OptionsExit>(bad).exitCode, 2);
  EXPECT_NE(std::get<OptionsExit>(bad).text.find("fleet.toml:4: accept-shrink: not a string"),
            std::string::npos)
      << std::get<OptionsExit>(bad).text;
}

TEST_F(ConfigFileTest, ARefusedFileNamesItsLineAndKeyAndExitsTwo) {
  struct Case {
    const char* text;
    const char* message;  // After "cfgsnap-fleet: FILE:".
  };
  const Case cases[] = {
      {"inventory = \"s\"\n\ncolour = \"blue\"\n", "3: unknown key \"colour\""},
      {"tftp-server = \"192.0.2.7\"\n--parallel = 3\n", "2: unknown key \"--parallel\""},
      // The options for tests, --config itself and --help are no keys.
      {"pause-ms = 0\n", "1: unknown key \"pause-ms\""},
      {"config = \"other.toml\"\n", "1: unknown key \"config\""},
      {"help = true\n", "1: unknown key \"help\""},
      {"parallel = 2\n[fleet]\nparallel = 3\n", "2: unknown key \"fleet\""},
      {"\"odd\\u001b[2Jkey\" = 1\n", "1: unknown key \"odd\\x1B[2Jkey\""},
      // The first error in the file is the one named, whatever the order
      // of the keys.
      {"zzz = 1\naaa = 2\n", "1: unknown key \"zzz\""},
      {"parallel = 0\n", "1: parallel: Value 0 not in range 1 to 1000000"},
      {"inventory = \"s\"\nparallel = 1000001\n",
       "2: parallel: Value 1000001 not in range 1 to 1000000"},
      {"parallel = -4\n", "1: parallel: Value -4 is negative"},
      {"parallel = \"8\"\n", "1: parallel: not a whole number"},
      {"parallel = 2.5\n", "1: parallel: not a whole number"},
      {"max-size = 0\n", "1: max-size: Value 0 not in range 1 to 1099511627776"},
      {"quiet = \"yes\"\n", "1: quiet: not true or false"},
      {"quiet = 1\n", "1: quiet: not true or false"},
      {"tftp-server = 5\n", "1: tftp-server: not a string"},
      {"inventory = [\"a\", \"b\"]\n", "1: inventory: not a string"},
      {"log = true\n", "1: log: not a string"},
      // Not TOML at all: toml++'s reason, with the line.
      {"parallel = 2\nparallel = 3\n", "2: "},
      {"tftp-server = \"192.0.2.7\n", "1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    const OptionsResult result = parse({"--config", file_, "--tftp-server", "192.0.2.9", "inv"});
    const auto* exit = std::get_if<OptionsExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, 2);
    const std::string expected = "cfgsnap-fleet: " + file_ + ":" + c.message;
    EXPECT_EQ(exit->text.substr(0, expected.size()), expected) << exit->text;
    EXPECT_EQ(exit->text.back(), '\n');
  }

  // A file that cannot be read is named too.
  const std::string missing = beside("missing.toml");
  const OptionsResult result = parse({"--config", missing, "--tftp-server", "192.0.2.9", "inv"});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(result));
  EXPECT_EQ(std::get<OptionsExit>(result).exitCode, 2);
  EXPECT_NE(std::get<OptionsExit>(result).text.find(missing), std::string::npos)
      << std::get<OptionsExit>(result).text;
}

TEST_F(ConfigFileTest, TheCommandLineOverridesTheFile) {
  writeConfig(
      "inventory = \"switches\"\n"
      "tftp-server = \"192.0.2.7\"\n"
      "parallel = 8\n"
      "quiet = true\n"
      "log = \"fleet.log\"\n");
  struct Case {
    std::vector<std::string> words;
    std::string inventory;  // Empty: the file's.
    std::string tftpServer;
    std::size_t parallel;
    std::string logPath;  // Empty: the file's.
  };
  const Case cases[] = {
      {{}, "", "192.0.2.7", 8, ""},
      {{"--parallel", "3"}, "", "192.0.2.7", 3, ""},
      {{"--tftp-server=198.51.100.1", "other"}, "other", "198.51.100.1", 8, ""},
      {{"--log", "here.log", "-"}, "-", "192.0.2.7", 8, "here.log"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--config", file_};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    const OptionsResult result = parse(words);
    ASSERT_TRUE(std::holds_alternative<FleetOptions>(result)) << std::get<OptionsExit>(result).text;
    const FleetOptions& options = std::get<FleetOptions>(result);
    EXPECT_EQ(fs::path(options.inventory),
              fs::path(c.inventory.empty() ? beside("switches") : c.inventory));
    EXPECT_EQ(options.tftpServer, c.tftpServer);
    EXPECT_EQ(options.parallel, c.parallel);
    EXPECT_TRUE(options.quiet);
    // A path on the command line is the working directory's, as ever.
    EXPECT_EQ(fs::path(options.logPath),
              fs::path(c.logPath.empty() ? beside("fleet.log") : c.logPath));
  }

  // A value the command line overrides is still checked: the file is
  // wrong whatever the command line says.
  writeConfig("inventory = \"switches\"\nparallel = 0\n");
  const OptionsResult result = parse({"--config", file_, "--parallel", "3", "--tftp-server", "x"});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(result));
  EXPECT_NE(std::get<OptionsExit>(result).text.find(file_ + ":2: parallel"), std::string::npos);

  // One file only.
  const OptionsResult twice = parse({"--config", file_, "--config", file_});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(twice));
  EXPECT_EQ(std::get<OptionsExit>(twice).exitCode, 2);
}

TEST(PathBesideConfig, RelativePathsAreTakenFromTheFilesDirectory) {
  struct Case {
    const char* config;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"/etc/cfgsnap/fleet.toml", "inventory", "/etc/cfgsnap/inventory"},
      {"/etc/cfgsnap/fleet.toml", "sites/north", "/etc/cfgsnap/sites/north"},
      {"/etc/cfgsnap/fleet.toml", "../shared/inventory", "/etc/cfgsnap/../shared/inventory"},
      {"conf/fleet.toml", "inventory", "conf/inventory"},
      // The file in the working directory: the path is the working
      // directory's, as given.
      {"fleet.toml", "inventory", "inventory"},
      {"fleet.toml", "a/b", "a/b"},
      {"/etc/cfgsnap/fleet.toml", "/srv/inventory", "/srv/inventory"},
      {"/etc/cfgsnap/fleet.toml", "\xC3\xA9t\xC3\xA9", "/etc/cfgsnap/\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.value);
    const std::string got = pathBesideConfig(c.config, c.value);
    const std::string want = c.expected;
    EXPECT_EQ(fs::path(std::u8string(got.begin(), got.end())),
              fs::path(std::u8string(want.begin(), want.end())))
        << got;
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
