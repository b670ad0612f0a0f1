// The state file on its own: what is written reads back, a write that cannot
// finish leaves neither a file nor a temporary one, and the sweep takes only
// our temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine/statefile.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using simmachine::StateFileResult;

class StateFileTest : public ::testing::Test {
protected:
    // An empty path would put every test path at the root of the file system, since dir_ +
    // "/x.state" becomes "/x.state", so the test stops before touching anything.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Counts the entries directly in dir, files and directories alike, without descending into
    // them; the tests use it to see that no temporary file is left beside the state file.
    size_t FilesIn(const std::string &dir) const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir)) {
            ++n;
        }
        return n;
    }

    // dir_ is initialised from temp_, which works because members are built in declaration order
    // and temp_ is declared first.
    testsupport::TempDir temp_{"statefile"};
    const std::string dir_ = temp_.Path();
};

TEST_F(StateFileTest, WhatIsWrittenReadsBackAndOnlyTheFileRemains)
{
    const std::string path = dir_ + "/x.state";
    static const char kBinary[] = "line one\nbinary \0\xff\x80 bytes\n";
    // The body holds an embedded NUL and high bytes; sizeof - 1 keeps the NUL but drops the
    // literal's terminator, so the round trip must be byte-exact rather than stopping at the first
    // zero.
    std::string body(kBinary, sizeof kBinary - 1);
    // Three rounds, each with a longer body, check that a rewrite replaces the file and does not
    // leave a second one beside it.
    for (int round = 0; round < 3; ++round) {
        body += "again\n";
        ASSERT_TRUE(simmachine::WriteStateFile(path, "test-format", 3, body));
        std::string read;
        StateFileResult r = simmachine::ReadStateFile(path, "test-format", 3, &read);
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(read, body);
        EXPECT_EQ(FilesIn(dir_), 1u);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string read;
    // A different format name or version reads as Corrupt, not Missing, so a caller can tell an
    // absent file from one it cannot use.
    EXPECT_EQ(simmachine::ReadStateFile(path, "other-format", 3, &read).status, StateFileResult::Status::Corrupt);
    EXPECT_EQ(simmachine::ReadStateFile(path, "test-format", 4, &read).status, StateFileResult::Status::Corrupt);
    EXPECT_EQ(simmachine::ReadStateFile(dir_ + "/none", "test-format", 3, &read).status,
              StateFileResult::Status::Missing);
    // A directory at the path is also refused as Corrupt, with a message naming the cause.
    StateFileResult isDir = simmachine::ReadStateFile(dir_, "test-format", 3, &read);
    EXPECT_EQ(isDir.status, StateFileResult::Status::Corrupt);
    EXPECT_NE(isDir.message.find("not a regular file"), std::string::npos) << isDir.message;
}

TEST_F(StateFileTest, AWriteThatCannotFinishLeavesTheOldFileAndNoTemporaryOne)
{
    const std::string path = dir_ + "/x.state";
    ASSERT_TRUE(simmachine::WriteStateFile(path, "test-format", 1, "old\n"));
    // The rename cannot replace a directory: the write fails after the temp file was made.
    const std::string blocked = dir_ + "/blocked.state";
    fs::create_directory(blocked);
    fs::create_directory(blocked + "/inside");
    StateFileResult r = simmachine::WriteStateFile(blocked, "test-format", 1, "new\n");
    EXPECT_EQ(r.status, StateFileResult::Status::IoError);
    EXPECT_NE(r.message.find("cannot rename"), std::string::npos) << r.message;
    EXPECT_EQ(FilesIn(dir_), 2u);  // x.state and the directory: no temporary file left

    // A parent directory that does not exist fails earlier, when the temporary file is made; the
    // message names the temporary path, which is the target plus ".tmp-" and a suffix.
    StateFileResult missing = simmachine::WriteStateFile(dir_ + "/no/such/dir/x.state", "test-format", 1, "");
    EXPECT_EQ(missing.status, StateFileResult::Status::IoError);
    EXPECT_NE(missing.message.find(dir_ + "/no/such/dir/x.state.tmp-"), std::string::npos) << missing.message;

    std::string read;
    // Neither failed write touched the old file or its contents.
    ASSERT_TRUE(simmachine::ReadStateFile(path, "test-format", 1, &read));
    EXPECT_EQ(read, "old\n");
}

TEST_F(StateFileTest, TheSweepTakesOnlyOurTemporaryFiles)
{
    const std::string path = dir_ + "/x.state";
    // Two names the sweep should take, mixed with near misses: the live file, a backup, another
    // state file's temporary, and a bare "tmp-" with nothing after it.
    for (const char *name : {"x.state.tmp-1-0", "x.state.tmp-99-7", "x.state", "x.state.bak", "y.state.tmp-1-0",
                             "x.state.tmp-"}) {
        std::ofstream(dir_ + "/" + name) << "data";
    }
    // A directory whose name matches the temporary pattern must be left alone as well.
    fs::create_directory(dir_ + "/x.state.tmp-dir");
    std::vector<std::string> removed;
    ASSERT_TRUE(simmachine::SweepStateFileTemps(path, &removed));
    // Sorting makes the comparison independent of the order in which the directory is listed.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{dir_ + "/x.state.tmp-1-0", dir_ + "/x.state.tmp-99-7"}));
    for (const char *name : {"x.state", "x.state.bak", "y.state.tmp-1-0", "x.state.tmp-", "x.state.tmp-dir"}) {
        EXPECT_TRUE(fs::exists(dir_ + "/" + name)) << name;
    }
    // A directory that does not exist has nothing to sweep.
    EXPECT_TRUE(simmachine::SweepStateFileTemps(dir_ + "/none/x.state"));
}

}  // namespace
