// The control token and the file that keeps it.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ControlToken.h"
#include "ScopedEnv.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

namespace fs = std::filesystem;
using pomra::testing::PrintTo;
using pomra::testing::ScopedEnv;

// Returns the text with its newlines, so tests can compare it exactly; a file that cannot be
// opened gives an empty string.
std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission and special bits. If lstat fails, the expectation records
// it and the zeroed struct yields 0.
mode_t modeOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes; that order lets a test create a read-only file. The explicit chmod makes the mode exact
// whatever the umask is.
void write(const fs::path& file, const std::string& text, mode_t mode) {
  std::ofstream(file) << text;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Picks the process's own group, which it may give to its files without extra privileges. The
// result is empty when the group has no name entry.
std::string primaryGroupName() {
  const group* g = ::getgrgid(::getgid());
  return g ? g->gr_name : std::string();
}

// Gives each test a folder of its own, named after the process and the test, so that test
// processes running side by side do not meet.
class ControlTokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("control-token-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left.
    fs::remove_all(folder_);
    // A parameterised test's name holds a slash before the case's name, so the path can be two
    // levels deep and needs create_directories.
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST(ControlTokenTest, GeneratedTokensAre64HexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string value = ControlToken::generate().value();
    EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    seen.insert(value);
  }
  // A set drops duplicates, so 20 entries mean that no two tokens were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ControlTokenTest, MatchesOnlyTheWholeToken) {
  const ControlToken token("0123456789abcdef0123");
  EXPECT_TRUE(token.matches("0123456789abcdef0123"));
  // In turn: nothing, the last character missing, one too many, the last changed, the first
  // changed, and the letters in upper case. A prefix match or a comparison that ignores case would
  // fail here.
  for (const char* other : {"", "0123456789abcdef012", "0123456789abcdef01234", "0123456789abcdef0124",
                            "1123456789abcdef0123", "0123456789ABCDEF0123"})
    EXPECT_FALSE(token.matches(other)) << other;
}

TEST_F(ControlTokenFileTest, AFreshTokenGoesIntoAFileOnlyItsOwnerCanRead) {
  const fs::path file = folder_ / "new" / "folder" / "control-token";
  // The three values are the file, the group allowed to read it, and whether to keep a token
  // already there. Both folders above the file are missing and have to be created.
  const ControlToken token = setUpControlToken({file, std::nullopt, false});
  // The file ends in a newline that is not part of the token's value.
  EXPECT_EQ(contents(file), token.value() + "\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(ControlTokenFileTest, EveryStartReplacesTheTokenUnlessAskedToKeepIt) {
  const fs::path file = folder_ / "control-token";
  const ControlToken first = setUpControlToken({file, std::nullopt, false});
  const ControlToken second = setUpControlToken({file, std::nullopt, false});
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(contents(file), second.value() + "\n");
  // Keeping returns the token of the latest start, not a third one.
  const ControlToken kept = setUpControlToken({file, std::nullopt, true});
  EXPECT_EQ(kept.value(), second.value());
}

TEST_F(ControlTokenFileTest, AKeptFileIsCreatedWhenMissingAndItsTokenReadAsWritten) {
  const fs::path file = folder_ / "given";
  const ControlToken created = setUpControlToken({file, std::nullopt, true});
  EXPECT_EQ(contents(file), created.value() + "\n");
  write(file, "an-operators-own-token_1234\n", 0600);
  EXPECT_EQ(setUpControlToken({file, std::nullopt, true}).value(), "an-operators-own-token_1234");
  // Mode 0400 is enough for a kept token, which is only read, and the final newline may be
  // missing.
  write(file, "no-newline-at-the-end-123", 0400);
  EXPECT_EQ(setUpControlToken({file, std::nullopt, true}).value(), "no-newline-at-the-end-123");
}

// Until it is saved, a prepared token is nowhere on disc: not its file, not its folder.
TEST_F(ControlTokenFileTest, APreparedTokenIsWrittenOnlyWhenSaved) {
  const fs::path file = folder_ / "new" / "control-token";
  // No file exists in either round, so even with keep set a token has to be generated and then
  // saved.
  for (const bool keep : {false, true}) {
    const PendingControlToken pending = prepareControlToken({file, std::nullopt, keep});
    EXPECT_FALSE(fs::exists(file.parent_path())) << keep;
    pending.save();
    EXPECT_EQ(contents(file), pending.token().value() + "\n") << keep;
    // Removes the folder too, so that the next round again starts with neither folder nor file.
    fs::remove_all(file.parent_path());
  }
}

// A kept token is read when prepared, and saving it leaves the file as it is.
TEST_F(ControlTokenFileTest, SavingAKeptTokenLeavesItsFileAlone) {
  const fs::path file = folder_ / "given";
  write(file, "an-operators-own-token_1234\n", 0400);
  // The write time would reveal a rewrite even if the text came out the same.
  const auto written = fs::last_write_time(file);
  const PendingControlToken pending = prepareControlToken({file, std::nullopt, true});
  EXPECT_EQ(pending.token().value(), "an-operators-own-token_1234");
  pending.save();
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_EQ(modeOf(file), 0400u);
}

// One refused file: the text and mode it starts with, the keep setting, and words the error
// message must contain.
struct Refusal {
  const char* name;
  std::string text;
  mode_t mode;
  bool keep;  // the refusal holds whether the token is kept or replaced, unless only the contents are wrong
  const char* reason;
};

class RefusedFileTest : public ControlTokenFileTest, public ::testing::WithParamInterface<Refusal> {};

// The error must name both the file and the reason. The file is then compared with its starting
// state, because a refusal may neither replace the token nor tighten the mode.
TEST_P(RefusedFileTest, IsAClearErrorAndStaysAsItWas) {
  const Refusal& r = GetParam();
  const fs::path file = folder_ / "control-token";
  write(file, r.text, r.mode);
  try {
    setUpControlToken({file, std::nullopt, r.keep});
    FAIL() << "accepted";
  } catch (const ControlTokenError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
  }
  EXPECT_EQ(contents(file), r.text);
  EXPECT_EQ(modeOf(file), r.mode);
}

// Acceptable text, so the cases that use it can be refused only for their mode.
const std::string kGood = "0123456789abcdef0123456789abcdef\n";

// The mode cases mix both keep settings, as replacing a token does not excuse an open file. The
// content cases use 0600, so only the text can be at fault. For length, 3 characters are too few
// and 300 too many, while the tests above keep tokens of 25 and 64.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFileTest,
    ::testing::Values(Refusal{"WorldReadable", kGood, 0644, true, "other users can read"},
                      Refusal{"WorldReadableAndReplaced", kGood, 0604, false, "other users can read"},
                      Refusal{"WorldWritable", kGood, 0602, true, "other users can read"},
                      Refusal{"GroupReadableWithoutAGroup", kGood, 0640, true, "other users can read"},
                      Refusal{"GroupWritableWithoutAGroup", kGood, 0620, false, "other users can read"},
                      Refusal{"Empty", "", 0600, true, "characters on one line"},
                      Refusal{"TooShort", "abc\n", 0600, true, "characters on one line"},
                      Refusal{"TooLong", std::string(300, 'a'), 0600, true, "longer than a token"},
                      Refusal{"Blank", "0123456789 abcdef0123456789abcdef\n", 0600, true, "printable"},
                      Refusal{"TwoLines", "0123456789abcdef\n0123456789abcdef\n", 0600, true, "printable"}),
    pomra::testing::PrintedName{});

// The target has good text and mode 0600, so being a link is the only ground for refusal.
TEST_F(ControlTokenFileTest, ASymbolicLinkOrAFolderIsRefused) {
  const fs::path target = folder_ / "target";
  write(target, kGood, 0600);
  const fs::path link = folder_ / "link";
  fs::create_symlink(target, link);
  EXPECT_THROW(setUpControlToken({link, std::nullopt, true}), ControlTokenError);
  EXPECT_THROW(setUpControlToken({link, std::nullopt, false}), ControlTokenError);
  // Even the replacing call must not write through the link.
  EXPECT_EQ(contents(target), kGood);
  EXPECT_THROW(setUpControlToken({folder_, std::nullopt, true}), ControlTokenError);
}

TEST_F(ControlTokenFileTest, ANamedGroupMayReadTheFile) {
  const std::string groupName = primaryGroupName();
  ASSERT_FALSE(groupName.empty());
  const fs::path file = folder_ / "control-token";
  const ControlToken token = setUpControlToken({file, groupName, false});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Naming a group widens the mode from 0600 to 0640 and hands the file to that group.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, ::getgid());
  // With the group named, the group-readable file is accepted; without it, refused.
  EXPECT_EQ(setUpControlToken({file, groupName, true}).value(), token.value());
  EXPECT_THROW(setUpControlToken({file, std::nullopt, true}), ControlTokenError);
  // The group may read, never write.
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  EXPECT_THROW(setUpControlToken({file, groupName, true}), ControlTokenError);
}

TEST_F(ControlTokenFileTest, AnUnknownGroupIsAClearError) {
  try {
    setUpControlToken({folder_ / "control-token", "no-such-group-for-pomra", false});
    FAIL() << "accepted";
  } catch (const ControlTokenError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-group-for-pomra"), std::string::npos) << e.what();
  }
  // The group has to be resolved before anything is created, so a wrong name leaves no file.
  EXPECT_FALSE(fs::exists(folder_ / "control-token"));
}

TEST(ControlTokenPlaceTest, FollowsTheUsersStateFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // Only an absolute XDG_STATE_HOME counts; unset, empty and relative values all fall back to
  // .local/state under HOME.
  for (const Case& c : {Case{"/var/xdg", "/home/ana", "/var/xdg/pomra-server/control-token"},
                        Case{nullptr, "/home/ana", "/home/ana/.local/state/pomra-server/control-token"},
                        Case{"", "/home/ana", "/home/ana/.local/state/pomra-server/control-token"},
                        Case{"relative/xdg", "/home/ana", "/home/ana/.local/state/pomra-server/control-token"}}) {
    // Named locals, so that both settings last until defaultControlTokenFile has read them.
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(defaultControlTokenFile(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

}  // namespace
}  // namespace pomra::server::tests
