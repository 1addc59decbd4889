/*
 * Tests the log-file helpers. logFileName builds a name from local time. joinPath joins a
 * directory and a file name and normalises the result lexically. makeDirectories creates every
 * missing parent. LogFile::open appends to an existing regular file and refuses anything else. The
 * filesystem tests use TempDirTest, whose support::TempDir gives each test its own directory. The
 * permission checks set umask to 022 first, so the expected modes 0755 and 0644 do not depend on
 * the caller's umask, and restore it at the end.
 */
#include "core/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/temp_dir.h"

namespace ferolt {
namespace {

namespace fs = std::filesystem;

TEST(LogSetup, FileNameUsesLocalTime) {
  // The zone has a 45-minute offset, so a shift by whole hours alone would give a wrong minute.
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  // 2024-03-05 08:22:09 UTC is 14:07:09 in UTC+05:45.
  EXPECT_EQ(logFileName(WallTime(std::chrono::seconds(1709626929))),
            "ferolt_05.03.2024_14.07.09.log");
  // Clearing TZ and calling tzset again puts later tests back in the default zone.
  unsetenv("TZ");
  tzset();
}

TEST(LogSetup, JoinNormalisesLexically) {
  struct Case {
    const char *dir, *joined;
  } cases[] = {
      {"logs", "logs/f.log"},    {"logs/", "logs/f.log"}, {"a//b/./c", "a/b/c/f.log"},
      {"a/b/../c", "a/c/f.log"}, {"../x", "../x/f.log"},  {"/var/../tmp", "/tmp/f.log"},
      {"/..", "/f.log"},         {".", "f.log"},          {" lead", " lead/f.log"},
  };
  // The expected values follow lexical rules: a/b/../c gives a/c, /.. stays at the root, a lone .
  // vanishes, ../x keeps its leading .., and a leading space stays part of the name. Streaming
  // c.dir names the failing case.
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, "f.log"), c.joined) << c.dir;
}

class TempDirTest : public ::testing::Test {
 protected:
  support::TempDir temp;
  // Members initialise in declaration order, so temp exists before dir copies its path.
  const std::string dir = temp.path().string();
};

TEST_F(TempDirTest, CreatesEveryMissingParentWith0755) {
  const mode_t old = umask(022);
  const std::string path = dir + "/a/b/c";
  EXPECT_FALSE(makeDirectories(path).has_value());
  for (const std::string& p : {dir + "/a", dir + "/a/b", path}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_FALSE(makeDirectories(path).has_value()) << "an existing directory is no failure";
  umask(old);
}

TEST_F(TempDirTest, AFileInTheWayIsAFailure) {
  std::ofstream(dir + "/file") << "x";
  const Status err = makeDirectories(dir + "/file/sub");
  ASSERT_TRUE(err.has_value());
  // The error names the call, the first component that is not a directory, and the system text for
  // ENOTDIR.
  EXPECT_EQ(err->text(), "mkdir " + dir + "/file: Not a directory");
}

TEST_F(TempDirTest, LogFileAppendsAndIsCreatedWith0644) {
  const mode_t old = umask(022);
  const std::string path = dir + "/x.log";
  // Each pass opens the file anew and drops it at the end of the pass, so the second open must
  // append rather than truncate.
  for (const char* text : {"one\n", "two\n"}) {
    auto file = LogFile::open(path);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value()->writer().write(text).written, 4u);
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0644 is what remains of a 0666 request under umask 022.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(old);
}

// Each case builds something at its own path and then opens it. Only the plain regular file may be
// opened and appended to. FIFOs, symlinks and directories must be refused with the given error
// text.
TEST_F(TempDirTest, OnlyARegularFileIsUsedNeitherFollowedNorWaitedFor) {
  const std::string target = dir + "/target";
  std::ofstream(target) << "kept\n";
  int reader = -1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;  // empty: the file is used
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "old\n"; }, ""},
      // A blocking open would wait here for a reader for good.
      {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"FIFO with a reader",
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         // With a non-blocking read end in place, a non-blocking write open of the FIFO would no
         // longer fail with ENXIO, so only a type check can refuse it.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
      {"symlink to a regular file",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       "not a regular file"},
      {"symlink to nothing",
       [&](const std::string& p) { ASSERT_EQ(symlink((dir + "/nowhere").c_str(), p.c_str()), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "Is a directory"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Naming each path by its index keeps the cases from meeting each other's files.
    const std::string path = dir + "/" + std::to_string(i) + ".log";
    c.make(path);
    auto file = LogFile::open(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(file.ok());
      // The error text is "open ", the path, ": " and the reason.
      EXPECT_EQ(file.error().text(), "open " + path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(file.value()->writer().write("new\n").written, 4u);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\nnew\n");
  }
  // The reader opened in the FIFO case stays open until every case has run, and is closed here.
  if (reader >= 0) ::close(reader);
  std::ifstream in(target);
  // The target still holding only "kept" shows the symlink to it was not followed and written
  // through.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  // The dangling symlink must not have created its target.
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));
}

TEST_F(TempDirTest, OpenFailureNamesThePath) {
  auto file = LogFile::open(dir + "/missing/x.log");
  ASSERT_FALSE(file.ok());
  // A missing parent directory is reported with the full path and the ENOENT text.
  EXPECT_EQ(file.error().text(), "open " + dir + "/missing/x.log: No such file or directory");
}

}  // namespace
}  // namespace ferolt
