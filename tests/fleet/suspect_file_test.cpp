// Tests of the suspect check: which received files are suspect and why,
// and that the guarded receive directory keeps a suspect file beside the
// last good copy instead of over it.
#include "fleet/suspect_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// Each rule is probed at its boundary. The empty-file reason wins over the shrink reason: an empty
// file with a 1000-octet last copy reads "empty file". A missing final line end is flagged only
// when the last good copy had one.
TEST(SuspectReason, EachRuleAndItsEdges) {
  const SuspectLimits limits;  // 64 octets, 50 %.
  struct Case {
    const char* name;
    FileShape received;
    std::optional<FileShape> lastGood;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty, with no last copy", {0, false}, std::nullopt, "empty file"},
      {"empty, with a last copy", {0, false}, FileShape{1000, true}, "empty file"},
      {"one octet under the minimum", {63, true}, std::nullopt,
       "smaller than 64 octets (63 octets)"},
      {"exactly the minimum", {64, false}, std::nullopt, ""},
      {"no last copy: any end will do", {5000, false}, std::nullopt, ""},
      {"shrank by exactly half", {500, true}, FileShape{1000, true}, ""},
      {"shrank by just over half", {499, true}, FileShape{1000, true},
       "shrank by 50% against the last good copy (1000 to 499 octets)"},
      {"shrank by most of it", {100, true}, FileShape{1000, true},
       "shrank by 90% against the last good copy (1000 to 100 octets)"},
      {"grew", {4000, true}, FileShape{1000, true}, ""},
      {"lost its last line end", {990, false}, FileShape{1000, true},
       "no line end at the end, where the last good copy had one"},
      {"never had a last line end", {990, false}, FileShape{1000, false}, ""},
      {"gained a last line end", {990, true}, FileShape{1000, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suspectReason(c.received, c.lastGood, limits), c.reason);
  }
  // With a minimum of 0, a 10-octet file with no last copy passes.
  EXPECT_EQ(suspectReason({10, true}, std::nullopt, {0, 50}), "") << "--min-size 0";
  // With a limit of 100, a shrink from 1000 to 1 octet passes.
  EXPECT_EQ(suspectReason({1, true}, FileShape{1000, true}, {0, 100}), "") << "--max-shrink 100";
  // With a limit of 0, even a one-octet shrink is suspect.
  EXPECT_NE(suspectReason({999, true}, FileShape{1000, true}, {0, 0}), "") << "--max-shrink 0";
  // Sizes near the receiver's largest do not overflow.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  EXPECT_EQ(suspectReason({huge, true}, FileShape{huge, true}, limits), "");
  // A shrink of three quarters at 2^40 octets must still be flagged.
  EXPECT_NE(suspectReason({huge / 4, true}, FileShape{huge, true}, limits), "");
}

// readFileShape gives the size and whether the last octet is a line end. An empty file still gives
// a shape. A missing path, a directory and a symbolic link each give nothing.
TEST(SuspectReason, FileShapeReadsSizeAndLastLineEndAndFollowsNoLink) {
  const testing::ScratchDir scratch("cfgsnap-suspect-shape-");
  const fs::path dir = scratch.path();
  testing::writePrivateFile(dir / "ends", "a\nb\n");
  testing::writePrivateFile(dir / "cut", "a\nb");
  testing::writePrivateFile(dir / "empty", "");
  fs::create_directory(dir / "sub");
  const auto ends = readFileShape(dir / "ends");
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->size, 4u);
  EXPECT_TRUE(ends->endsWithLineEnd);
  const auto cut = readFileShape(dir / "cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size, 3u);
  EXPECT_FALSE(cut->endsWithLineEnd);
  const auto empty = readFileShape(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_FALSE(readFileShape(dir / "missing"));
  EXPECT_FALSE(readFileShape(dir / "sub"));
#ifndef _WIN32
  fs::create_symlink(dir / "ends", dir / "link");
  EXPECT_FALSE(readFileShape(dir / "link"));
#endif
}

// The fixture receives through the guard that wraps a real receive directory. The policy and
// verdict objects are shared with the guard, so a test can change the accepted set after SetUp and
// read the verdicts the guard left.
class GuardedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto inner = tftp::ReceiveDirectory::open(dir().string(), error);
    ASSERT_NE(inner, nullptr) << error;
    // The good copy is 1001 octets ending in a line end; its shape becomes the last good copy of
    // sw1.cfg.
    testing::writePrivateFile(dir() / "sw1.cfg", good_);
    policy_->lastGood["sw1.cfg"] = readFileShape(dir() / "sw1.cfg");
    // sw2.cfg is known but has no last copy, so only the size rules apply to it.
    policy_->lastGood["sw2.cfg"] = std::nullopt;
    directory_ = guardDirectory(std::move(inner), policy_, verdicts_);
  }

  // This creates, writes and commits one file through the guard. It returns failed only when
  // create fails; otherwise a failed commit is itself a test failure.
  tftp::CommitResult receive(const std::string& name, const std::string& text) {
    std::string error;
    auto file = directory_->create(name, error);
    EXPECT_NE(file, nullptr) << error;
    if (!file) return tftp::CommitResult::failed;
    const std::span octets(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // In two pieces, as blocks arrive.
    EXPECT_TRUE(file->write(octets.first(text.size() / 2), error)) << error;
    EXPECT_TRUE(file->write(octets.subspan(text.size() / 2), error)) << error;
    const tftp::CommitResult result = file->commit(error);
    // Keeping a suspect file is not a failed commit.
    EXPECT_NE(result, tftp::CommitResult::failed) << error;
    return result;
  }

  fs::path dir() const { return scratch_.path(); }

  const testing::ScratchDir scratch_{"cfgsnap-suspect-guard-"};
  // 1000 octets plus the line end, hence "1001" in the verdict below.
  const std::string good_ = std::string(1000, 'x') + "\n";
  std::shared_ptr<SuspectPolicy> policy_ = std::make_shared<SuspectPolicy>();
  std::shared_ptr<SuspectVerdicts> verdicts_ = std::make_shared<SuspectVerdicts>();
  std::unique_ptr<tftp::ReceiveDirectory> directory_;
};

TEST_F(GuardedDirectoryTest, ASuspectFileIsKeptBesideTheLastGoodCopy) {
  const std::string cut = std::string(300, 'y');
  receive("sw1.cfg", cut);
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), good_) << "the last good copy was replaced";
  EXPECT_EQ(readFile(dir() / "sw1.cfg.suspect"), cut);
#ifndef _WIN32
  // The suspect copy is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir() / "sw1.cfg.suspect").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // 300 of 1001 is a shrink of 701 octets, about 70%.
  EXPECT_EQ(verdicts_->take("sw1.cfg"),
            "shrank by 70% against the last good copy (1001 to 300 octets)");
  // take removes the verdict it returns, so a second take gives an empty string.
  EXPECT_EQ(verdicts_->take("sw1.cfg"), "") << "a verdict is taken once";
}

TEST_F(GuardedDirectoryTest, AGoodFileReplacesTheLastCopyAndLeavesNoVerdict) {
  const std::string next = std::string(900, 'z') + "\n";
  receive("sw1.cfg", next);
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), next);
  EXPECT_FALSE(fs::exists(dir() / "sw1.cfg.suspect"));
  EXPECT_EQ(verdicts_->take("sw1.cfg"), "");
  // A name with no last copy is judged by its own size alone.
  receive("sw2.cfg", "short\n");
  // With no last copy, nothing is written under the plain name.
  EXPECT_FALSE(fs::exists(dir() / "sw2.cfg"));
  EXPECT_EQ(readFile(dir() / "sw2.cfg.suspect"), "short\n");
  EXPECT_EQ(verdicts_->take("sw2.cfg"), "smaller than 64 octets (6 octets)");
}

TEST_F(GuardedDirectoryTest, AGoodOrAcceptedFileRemovesTheSuspectCopyOfAnEarlierRun) {
  // Left by an earlier run: a suspect copy beside the good one would say
  // that the newest configuration is in doubt.
  struct Case {
    const char* name;
    bool accepted;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"good", false, std::string(900, 'z') + "\n"},
      {"accepted", true, "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier suspect copy is written again each pass, because the pass before removed it.
    testing::writePrivateFile(dir() / "sw1.cfg.suspect", "earlier\n");
    // "cut" is 3 octets and would be suspect if it were not accepted.
    if (c.accepted) policy_->accepted.insert("sw1.cfg");
    receive("sw1.cfg", c.text);
    EXPECT_EQ(readFile(dir() / "sw1.cfg"), c.text);
    EXPECT_FALSE(fs::exists(dir() / "sw1.cfg.suspect"));
  }
  // A suspect file replaces the earlier one instead.
  policy_->accepted.clear();
  testing::writePrivateFile(dir() / "sw2.cfg.suspect", "earlier\n");
  receive("sw2.cfg", "short\n");
  EXPECT_EQ(readFile(dir() / "sw2.cfg.suspect"), "short\n");
}

TEST_F(GuardedDirectoryTest, AnAcceptedFileIsTakenAsGoodWhateverItLooksLike) {
  policy_->accepted.insert("sw1.cfg");
  // Even an empty file replaces the good copy once its name is accepted.
  receive("sw1.cfg", "");
  EXPECT_EQ(readFile(dir() / "sw1.cfg"), "");
  EXPECT_FALSE(fs::exists(dir() / "sw1.cfg.suspect"));
  EXPECT_EQ(verdicts_->take("sw1.cfg"), "");
}

}  // namespace
}  // namespace cfgsnap::fleet
