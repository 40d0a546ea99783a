// Tests of the file sink: which names are refused, the atomic replacement
// of the previous copy, the removal of abandoned temporary files, and that
// no symbolic link leads a write out of the directory.
#include "tftp/file_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace cfgsnap::tftp {
namespace {

namespace fs = std::filesystem;
using Octets = std::vector<std::uint8_t>;

// The octets of the text, byte for byte, as the sink's write() takes them.
Octets text(std::string_view s) {
  return Octets(s.begin(), s.end());
}

// Reads the whole file in binary, so line endings come back exactly as stored.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is written, truncated first, and closed before the call
// returns.
void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A fresh scratch directory per test, holding DIR (the receive directory)
// and, beside it, a place outside DIR that links may point to.
class FileSinkTest : public ::testing::Test {
 protected:
  // A random suffix keeps concurrent or earlier runs from sharing a scratch tree. Both directories
  // must exist before open(), which the missing-directory test shows fails otherwise.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cfgsnap-sink-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "outside");
    std::string error;
    directory_ = ReceiveDirectory::open((root_ / "dir").string(), error);
    // A failed ASSERT in SetUp skips the test body, so the tests can use directory_ without
    // checking it.
    ASSERT_NE(directory_, nullptr) << error;
  }
  void TearDown() override {
    // The receive directory is released before its tree is removed. The error_code overload of
    // remove_all keeps cleanup from throwing.
    directory_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path dir() const { return root_ / "dir"; }
  fs::path outside() const { return root_ / "outside"; }

  // Every entry under DIR, recursively, as relative names.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      names.push_back(entry.path().lexically_relative(dir()).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // True only when create, write and commit all succeed and the commit reports committed, not
  // merely in place.
  bool store(const std::string& name, const std::string& contents) {
    std::string error;
    auto file = directory_->create(name, error);
    if (!file) return false;
    return file->write(text(contents), error) && file->commit(error) == CommitResult::committed;
  }

  fs::path root_;
  std::unique_ptr<ReceiveDirectory> directory_;
};

// Each row gives a name and the exact reason expected. "a\..\b" shows that a backslash is refused
// as such, since it is not read as a separator. The long row is one octet over the limit.
TEST(FileName, RefusedNames) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "empty file name"},
      {"/etc/passwd", "absolute file name"},
      {"../x.cfg", "\"..\" component in file name"},
      {"a/../../x.cfg", "\"..\" component in file name"},
      {"..", "\"..\" component in file name"},
      {"a/./b", "\".\" component in file name"},
      {".", "\".\" component in file name"},
      {"a//b", "empty component in file name"},
      {"a/", "empty component in file name"},
      {"a\\..\\b", "backslash in file name"},
      {"sw\\1.cfg", "backslash in file name"},
      {std::string("a\0b", 3), "control character in file name"},
      {"a\nb", "control character in file name"},
      {"a\x7f", "control character in file name"},
      {std::string(1025, 'a'), "file name over 1024 octets"},
  };
  for (const auto& [name, reason] : rows) {
    SCOPED_TRACE("name: " + name);
    std::string got;
    EXPECT_FALSE(isSafeFileName(name, got));
    EXPECT_EQ(got, reason);
  }
}

TEST(FileName, AcceptedNames) {
  // Only a whole "." or ".." component is refused, so dots inside a name, leading dots and
  // non-ASCII text are accepted.
  for (const std::string name : {"sw1.cfg", "site-a/sw1.cfg", ".hidden", "a..b", "...x",
                                 "2026-12-12/core 1.cfg", "ünïcode.cfg"}) {
    SCOPED_TRACE("name: " + name);
    std::string reason;
    EXPECT_TRUE(isSafeFileName(name, reason)) << reason;
  }
}

// The further refusals of the Windows sink, checked on every platform since
// they are text alone.
TEST(FileName, WindowsRefusesDevicesStreamsAndTrailingDotsOrSpaces) {
  // Every refused name here first passes isSafeFileName, so each reason is Windows-only.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"C:sw1.cfg", "character not allowed in a Windows file name"},
      {"sw1.cfg:stream", "character not allowed in a Windows file name"},
      {"a/b*.cfg", "character not allowed in a Windows file name"},
      {"a?b", "character not allowed in a Windows file name"},
      {"say\"hi\"", "character not allowed in a Windows file name"},
      {"a<b", "character not allowed in a Windows file name"},
      {"a>b", "character not allowed in a Windows file name"},
      {"a|b", "character not allowed in a Windows file name"},
      {"sw1.", "component ending in a dot or a space"},
      {"site./sw1.cfg", "component ending in a dot or a space"},
      {"site /sw1.cfg", "component ending in a dot or a space"},
      {"sw1.cfg ", "component ending in a dot or a space"},
      {"CON", "device name in file name"},
      {"con.cfg", "device name in file name"},
      {"Aux.tar.gz", "device name in file name"},
      {"nul", "device name in file name"},
      {"PRN.txt", "device name in file name"},
      {"site/com1.cfg", "device name in file name"},
      {"COM9", "device name in file name"},
      {"lpt1/sw1.cfg", "device name in file name"},
      {"a/LPT9.x", "device name in file name"},
  };
  for (const auto& [name, reason] : refused) {
    SCOPED_TRACE("name: " + name);
    std::string got;
    ASSERT_TRUE(isSafeFileName(name, got)) << got;
    EXPECT_FALSE(isSafeWindowsFileName(name, got));
    EXPECT_EQ(got, reason);
  }
  // A device name must be the whole stem before the first dot, in any case. "con.cfg" and
  // "Aux.tar.gz" are refused, but "CONSOLE.cfg", "xcon" and "con-1.cfg" are not, and only COM and
  // LPT followed by one digit from 1 to 9 count.
  for (const std::string name :
       {"sw1.cfg", "site-a/sw1.cfg", ".hidden", "a..b", "...x", "2026-12-12/core 1.cfg",
        "CONSOLE.cfg", "xcon", "COM10", "COM0", "LPT", "con-1.cfg", "site/aux2.cfg"}) {
    SCOPED_TRACE("name: " + name);
    std::string reason;
    EXPECT_TRUE(isSafeWindowsFileName(name, reason)) << reason;
  }
}

// A leading dot, the leaf, ".part-" and twelve lowercase hex digits. A second call for the same
// leaf gives a different name.
TEST(FileName, TemporaryNamesAreHiddenBesideTheFinalNameAndFresh) {
  const std::string first = temporaryFileName("sw1.cfg");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\.sw1\.cfg\.part-[0-9a-f]{12})"))) << first;
  EXPECT_NE(temporaryFileName("sw1.cfg"), first);
}

TEST(FileName, TemporaryNamesAreRecognisedByTheirShapeAlone) {
  // Any leaf, even one already shaped like a temporary, gives a name that is recognised.
  for (const std::string leaf : {"sw1.cfg", "a", ".hidden", "x.part-0123456789ab"}) {
    SCOPED_TRACE("leaf: " + leaf);
    EXPECT_TRUE(isTemporaryFileName(temporaryFileName(leaf)));
  }
  const std::vector<std::pair<std::string, bool>> rows = {
      {".sw1.cfg.part-0123456789ab", true},
      {".a.part-ffffffffffff", true},
      {"sw1.cfg", false},
      {"sw1.cfg.part-0123456789ab", false},        // no leading dot
      {".part-0123456789ab", false},               // no leaf
      {".sw1.cfg.part-0123456789AB", false},       // upper case
      {".sw1.cfg.part-0123456789a", false},        // eleven digits
      {".sw1.cfg.part-0123456789abc", false},      // thirteen digits
      {".sw1.cfg.part-0123456789ag", false},       // not hexadecimal
      {".sw1.cfg.part-0123456789ab.bak", false},   // something after
      {".sw1.cfg-part-0123456789ab", false},       // no dot before part
      {"", false},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE("name: " + name);
    EXPECT_EQ(isTemporaryFileName(name), expected);
  }
}

TEST(FileName, ComponentsSplitAtEverySlash) {
  using Parts = std::vector<std::string_view>;
  // Empty components are kept rather than dropped, so a leading, trailing or doubled slash can be
  // refused. An empty name gives one empty component.
  EXPECT_EQ(fileNameComponents("sw1.cfg"), Parts({"sw1.cfg"}));
  EXPECT_EQ(fileNameComponents("a/b/c.cfg"), Parts({"a", "b", "c.cfg"}));
  EXPECT_EQ(fileNameComponents("a/"), Parts({"a", ""}));
  EXPECT_EQ(fileNameComponents("/a"), Parts({"", "a"}));
  EXPECT_EQ(fileNameComponents("a//b"), Parts({"a", "", "b"}));
  EXPECT_EQ(fileNameComponents(""), Parts({""}));
}

TEST_F(FileSinkTest, CommitStoresTheFileAndLeavesNoTemporaryName) {
  ASSERT_TRUE(store("sw1.cfg", "hostname sw1\n"));
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "hostname sw1\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"sw1.cfg"});
#ifndef _WIN32
  // On POSIX the stored file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir() / "sw1.cfg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FileSinkTest, LargeWritesArriveWhole) {
  std::string contents;
  for (int i = 0; i < 200000; ++i) contents += static_cast<char>('a' + i % 26);
  std::string error;
  auto file = directory_->create("big.cfg", error);
  ASSERT_NE(file, nullptr) << error;
  // Pieces of every size, some larger than the sink's buffer.
  std::size_t at = 0;
  // Piece sizes run 1, 4, 13, 40, 121 and so on. The last one is clipped by min to what remains of
  // the 200000 octets.
  for (std::size_t piece = 1; at < contents.size(); piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece, contents.size() - at);
    ASSERT_TRUE(file->write(text(std::string_view(contents).substr(at, n)), error)) << error;
    at += n;
  }
  ASSERT_EQ(file->commit(error), CommitResult::committed) << error;
  EXPECT_EQ(readFile(dir() / "big.cfg"), contents);
}

TEST_F(FileSinkTest, PreviousCopyStaysUntilTheCommitAndAfterAnAbandon) {
  writeFile(dir() / "sw1.cfg", "old\n");
  std::string error;
  {
    auto file = directory_->create("sw1.cfg", error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->write(text("new but cut"), error));
    EXPECT_EQ(readFile(dir() / "sw1.cfg"), "old\n") << "replaced before the commit";
    // Two entries: the old file and the hidden temporary beside it.
    EXPECT_EQ(entries().size(), 2u) << "the temporary file sits beside the final name";
  }
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "old\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"sw1.cfg"}) << "abandoned file not removed";

  auto file = directory_->create("sw1.cfg", error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(file->write(text("new\n"), error));
  ASSERT_EQ(file->commit(error), CommitResult::committed) << error;
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "new\n");
  // After the commit, path() gives the final name, not the temporary.
  EXPECT_EQ(file->path(), (dir() / "sw1.cfg").string());
}

TEST_F(FileSinkTest, CommitBesideKeepsThePreviousCopyAndStoresTheFileUnderTheSuffix) {
  for (const std::string name : {"sw1.cfg", "site/sw2.cfg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(store(name, "good\n"));
    std::string error;
    auto file = directory_->create(name, error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->write(text("cut"), error));
    // commitBeside stores the upload under the name plus the suffix and leaves the existing copy
    // under the plain name untouched.
    ASSERT_EQ(file->commitBeside(".suspect", error), CommitResult::committed) << error;
    file.reset();
    EXPECT_EQ(readFile(dir() / name), "good\n") << "the previous copy was replaced";
    EXPECT_EQ(readFile(dir() / (name + ".suspect")), "cut");
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir() / (name + ".suspect")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  // "site" appears because entries() also lists directories. No temporary remains for either name.
  EXPECT_EQ(entries(), (std::vector<std::string>{"site", "site/sw2.cfg", "site/sw2.cfg.suspect",
                                                 "sw1.cfg", "sw1.cfg.suspect"}))
      << "a temporary file was left behind";
}

#ifndef _WIN32
// A symbolic link already sitting at the suffixed name must make commitBeside fail without writing
// through it.
TEST_F(FileSinkTest, CommitBesideRefusesALinkUnderTheSuffixedName) {
  writeFile(outside() / "victim", "precious");
  fs::create_symlink(outside() / "victim", dir() / "sw1.cfg.suspect");
  std::string error;
  auto file = directory_->create("sw1.cfg", error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(file->write(text("cut"), error));
  EXPECT_EQ(file->commitBeside(".suspect", error), CommitResult::failed);
  file.reset();
  EXPECT_EQ(readFile(outside() / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir() / "sw1.cfg.suspect"));
}
#endif

// Both creates succeed for the same name because each gets its own temporary. The second commits,
// and destroying the first removes its temporary.
TEST_F(FileSinkTest, TwoUploadsOfOneNameUseTheirOwnTemporaryFiles) {
  std::string error;
  auto first = directory_->create("sw.cfg", error);
  auto second = directory_->create("sw.cfg", error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->write(text("first"), error));
  ASSERT_TRUE(second->write(text("second"), error));
  ASSERT_EQ(second->commit(error), CommitResult::committed) << error;
  first.reset();
  EXPECT_EQ(readFile(dir() / "sw.cfg"), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"sw.cfg"});
}

TEST_F(FileSinkTest, SubdirectoriesAreCreatedInsideTheDirectory) {
  ASSERT_TRUE(store("site/rack1/sw1.cfg", "x"));
  EXPECT_EQ(readFile(dir() / "site" / "rack1" / "sw1.cfg"), "x");
}

TEST_F(FileSinkTest, RefusedNamesCreateNothing) {
  // Every name here fails the name rules. Nothing may appear inside DIR or outside it.
  for (const std::string name :
       {"../escape.cfg", "/tmp/escape.cfg", "a/../../escape.cfg", "a\\b", ""}) {
    SCOPED_TRACE("name: " + name);
    std::string error;
    EXPECT_EQ(directory_->create(name, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::is_empty(outside()));
}

// What the rules refuse is told apart from the system's own failures, which
// the receiver answers differently.
TEST_F(FileSinkTest, WhatTheRulesRefuseIsOfTheRefusedKind) {
  fs::create_directory(dir() / "a-directory");
  writeFile(dir() / "a-file", "x");
#ifndef _WIN32
  fs::create_directory_symlink(outside(), dir() / "a-link");
#endif
  // An existing directory as the target, a file used as a directory, and a directory link on the
  // path are all refusals of the rules, like bad names. failure starts as system so the test sees
  // create() set it.
  std::vector<std::string> names = {"../escape.cfg", "", "a-directory", "a-file/sw1.cfg"};
#ifndef _WIN32
  names.push_back("a-link/sw1.cfg");
#endif
  for (const auto& name : names) {
    SCOPED_TRACE("name: " + name);
    std::string error;
    CreateFailure failure = CreateFailure::system;
    EXPECT_EQ(directory_->create(name, error, failure), nullptr);
    EXPECT_EQ(failure, CreateFailure::refused) << error;
  }
  EXPECT_TRUE(fs::is_empty(outside()));
}

// The existing directory must survive, not be replaced by the file.
TEST_F(FileSinkTest, ADirectoryAsTheTargetIsRefused) {
  fs::create_directory(dir() / "sw1.cfg");
  std::string error;
  EXPECT_EQ(directory_->create("sw1.cfg", error), nullptr);
  EXPECT_TRUE(fs::is_directory(dir() / "sw1.cfg"));
}

// The Windows sink refuses what Windows would take for a device; elsewhere
// such a name is an ordinary file.
TEST_F(FileSinkTest, WindowsDeviceNamesAreRefusedOnWindowsAlone) {
  std::string error;
#ifdef _WIN32
  // Windows refuses a device name even inside a subdirectory, and creates nothing, not even the
  // subdirectory.
  EXPECT_EQ(directory_->create("site/aux.cfg", error), nullptr);
  EXPECT_EQ(error, "device name in file name");
  EXPECT_TRUE(entries().empty());
#else
  ASSERT_TRUE(store("site/aux.cfg", "x"));
  EXPECT_EQ(readFile(dir() / "site" / "aux.cfg"), "x");
#endif
}

TEST_F(FileSinkTest, MissingDirectoryCannotBeOpened) {
  std::string error;
  EXPECT_EQ(ReceiveDirectory::open((root_ / "missing").string(), error), nullptr);
  EXPECT_FALSE(error.empty());
}

#ifndef _WIN32
// The link leads to a directory outside DIR. The error must mention a link, and nothing may be
// written through it.
TEST_F(FileSinkTest, ALinkOnTheWayIsNotFollowed) {
  fs::create_directory_symlink(outside(), dir() / "site");
  std::string error;
  EXPECT_EQ(directory_->create("site/sw1.cfg", error), nullptr);
  EXPECT_NE(error.find("link"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(FileSinkTest, ALinkAsTheTargetIsRefusedAndItsTargetUntouched) {
  writeFile(outside() / "victim", "precious");
  fs::create_symlink(outside() / "victim", dir() / "sw1.cfg");
  std::string error;
  EXPECT_EQ(directory_->create("sw1.cfg", error), nullptr);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(readFile(outside() / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir() / "sw1.cfg"));
}

// The link appears after create and write, just before the commit, so the check at commit time is
// what refuses it. The only entry left is the link itself, so the temporary was removed.
TEST_F(FileSinkTest, ALinkPlacedDuringTheTransferIsRefusedAtTheCommit) {
  writeFile(outside() / "victim", "precious");
  std::string error;
  auto file = directory_->create("sw1.cfg", error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(file->write(text("new"), error));
  fs::create_symlink(outside() / "victim", dir() / "sw1.cfg");
  EXPECT_EQ(file->commit(error), CommitResult::failed);
  file.reset();
  EXPECT_EQ(readFile(outside() / "victim"), "precious");
  EXPECT_EQ(entries(), std::vector<std::string>{"sw1.cfg"}) << "temporary file left behind";
}

// A link whose target does not exist is refused too, and the target is not created through it.
TEST_F(FileSinkTest, ADanglingLinkAsTheTargetIsRefused) {
  fs::create_symlink(outside() / "not-yet", dir() / "sw1.cfg");
  std::string error;
  EXPECT_EQ(directory_->create("sw1.cfg", error), nullptr);
  EXPECT_FALSE(fs::exists(outside() / "not-yet"));
}
#endif

TEST_F(FileSinkTest, RemoveTemporariesTakesOnlyLeftoverTemporariesAndFollowsNoLink) {
  // The two sw3 temporaries lie in the same directory under distinct names, so four files are
  // expected to be removed.
  const std::vector<std::string> leftovers = {
      temporaryFileName("sw1.cfg"), "site/" + temporaryFileName("sw2.cfg"),
      "site/deep/" + temporaryFileName("sw3.cfg"), "site/deep/" + temporaryFileName("sw3.cfg")};
  // Near misses of the temporary shape, such as a missing dot, upper case, the wrong digit count,
  // a suffix or too few digits, must stay. The files under .git are expected to stay even though
  // they are shaped like temporaries.
  const std::vector<std::string> kept = {
      "sw1.cfg",
      "site/sw2.cfg",
      "sw1.cfg.part-0123456789ab",
      ".part-0123456789ab",
      ".sw1.cfg.part-0123456789AB",
      ".sw1.cfg.part-0123456789abc",
      ".sw1.cfg.part-0123456789ab.bak",
      "site/deep/.sw3.cfg.part-12345",
      // A directory shaped like a temporary is searched, not removed.
      ".d.part-0123456789ab/keep.cfg",
      ".git/.index.part-0123456789ab",
      ".git/objects/.x.part-0123456789ab",
  };
  for (const auto& name : leftovers) {
    fs::create_directories((dir() / name).parent_path());
    writeFile(dir() / name, "partial");
  }
  for (const auto& name : kept) {
    fs::create_directories((dir() / name).parent_path());
    writeFile(dir() / name, "keep");
  }
  const std::string outsideTemporary = temporaryFileName("far.cfg");
  writeFile(outside() / outsideTemporary, "outside");
#ifndef _WIN32
  // A linked directory is not entered, and a link shaped like a temporary
  // is not a temporary of ours.
  fs::create_directory_symlink(outside(), dir() / "linked");
  fs::create_symlink(outside() / outsideTemporary, dir() / temporaryFileName("link.cfg"));
#endif
  std::string error;
  const auto removed = directory_->removeTemporaries(error);
  ASSERT_TRUE(removed.has_value()) << error;
  // The count excludes the link shaped like a temporary and anything reached through the linked
  // directory.
  EXPECT_EQ(*removed, leftovers.size());
  for (const auto& name : leftovers) {
    SCOPED_TRACE("leftover: " + name);
    // symlink_status is used so that an entry counts as present even when it is a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / name)));
  }
  for (const auto& name : kept) {
    SCOPED_TRACE("kept: " + name);
    EXPECT_EQ(readFile(dir() / name), "keep");
  }
  // The temporary outside DIR is untouched, even though links inside DIR lead to it.
  EXPECT_EQ(readFile(outside() / outsideTemporary), "outside");
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(dir() / "linked"));
#endif
  {
    // Sweeping again must find nothing, so the first sweep removed everything it counted.
    SCOPED_TRACE("a second sweep finds nothing");
    const auto again = directory_->removeTemporaries(error);
    ASSERT_TRUE(again.has_value()) << error;
    EXPECT_EQ(*again, 0u);
  }
  {
    SCOPED_TRACE("the receive directory still works");
    // The sweep must not have disturbed the subdirectories, since storing into site/deep still
    // works.
    EXPECT_TRUE(store("site/deep/sw3.cfg", "new"));
    EXPECT_EQ(readFile(dir() / "site" / "deep" / "sw3.cfg"), "new");
  }
}

TEST_F(FileSinkTest, RemoveTemporariesOfAnEmptyDirectoryRemovesNothing) {
  std::string error;
  const auto removed = directory_->removeTemporaries(error);
  ASSERT_TRUE(removed.has_value()) << error;
  // An empty tree gives zero, a value rather than an error.
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace cfgsnap::tftp
