#include "core/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ferolt {
namespace {

namespace fs = std::filesystem;

TEST(LogSetup, FileNameUsesLocalTime) {
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  // 2024-03-05 08:22:09 UTC is 14:07:09 in UTC+05:45.
  EXPECT_EQ(logFileName(WallTime(std::chrono::seconds(1709626929))),
            "ferolt_05.03.2024_14.07.09.log");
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
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, "f.log"), c.joined) << c.dir;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferolt-logsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(TempDirTest, CreatesEveryMissingParentWith0755) {
  const mode_t old = umask(022);
  const std::string path = dir + "/a/b/c";
  EXPECT_FALSE(makeDirectories(path).has_value());
  for (const std::string& p : {dir + "/a", dir + "/a/b", path}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_FALSE(makeDirectories(path).has_value()) << "an existing directory is no failure";
  umask(old);
}

TEST_F(TempDirTest, AFileInTheWayIsAFailure) {
  std::ofstream(dir + "/file") << "x";
  const Status err = makeDirectories(dir + "/file/sub");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "mkdir " + dir + "/file: Not a directory");
}

TEST_F(TempDirTest, LogFileAppendsAndIsCreatedWith0644) {
  const mode_t old = umask(022);
  const std::string path = dir + "/x.log";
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
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(old);
}

TEST_F(TempDirTest, OpenFailureNamesThePath) {
  auto file = LogFile::open(dir + "/missing/x.log");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "open " + dir + "/missing/x.log: No such file or directory");
}

// Standard output on a pipe while it lives.
class StdoutOnPipe {
 public:
  StdoutOnPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutOnPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int pending() const {
    int n = 0;
    ::ioctl(fds_[0], FIONREAD, &n);
    return n;
  }
  std::string read() {
    std::string out(static_cast<std::size_t>(pending()), '\0');
    if (!out.empty()) out.resize(static_cast<std::size_t>(::read(fds_[0], out.data(), out.size())));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Stands for the log file; notes what standard output held when the line came.
class FileStub final : public LineWriter {
 public:
  FileStub(const StdoutOnPipe& console, bool fails) : console_(console), fails_(fails) {}
  WriteOutcome write(std::string_view bytes) override {
    consoleHeldBefore = console_.pending();
    return fails_ ? WriteOutcome{0, true} : WriteOutcome{bytes.size(), false};
  }
  int consoleHeldBefore = -1;

 private:
  const StdoutOnPipe& console_;
  bool fails_;
};

TEST(LogOutput, EachLineGoesToTheFileThenToStdoutUnlessTheFileFailed) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "file write fails" : "file write succeeds");
    StdoutOnPipe console;
    FileStub file(console, fails);
    LogOutput output(file);
    (void)output.write("line\n");
    EXPECT_EQ(file.consoleHeldBefore, 0);
    EXPECT_EQ(console.read(), fails ? "" : "line\n");
  }
}

}  // namespace
}  // namespace ferolt
