// A full disk under the log file of the real monitor: the lines that cannot be written to
// the file stay off standard output too, and the run goes on.
#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace ferolt::support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits bounded only to catch a hang: each step waits for its event.
constexpr auto kHang = 30s;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The only log file in `dir`.
fs::path logFileIn(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("ferolt_")) return entry.path();
  }
  return {};
}

// A 64 KiB tmpfs mounted for the life of the object.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path where) : where_(std::move(where)) {
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") ==
        0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes `name` until the disk is full.
  void fill(const std::string& name) {
    const int fd = ::open((where_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(512, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    EXPECT_EQ(err, ENOSPC);
  }
  void remove(const std::string& name) { fs::remove(where_ / name); }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FaultDisk, FullDiskKeepsTheLinesFromTheConsoleAndTheRunGoesOn) {
  TempDir dir;
  SmallDisk disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here: " << disk.error();
  disk.fill("filler");

  const fs::path scenario = dir.file("scenario");
  ASSERT_TRUE(writeFile(scenario, "0 add /dev/hidraw0\n0 periodic /dev/hidraw0 20 01 29 09\n"));
  ProcessOptions options;
  options.args = {"-cli", "-period", "0.1", "-path", dir.file("disk").string()};
  options.env = {{"FEROLT_SIM_SCENARIO", scenario.string()},
                 {"FEROLT_SIM_CONTROL", dir.file("control").string()},
                 {"FEROLT_SIM_LOG", dir.file("events").string()}};
  Process monitor = startProcess(options);
  SimControl control(dir.file("control"));
  SimEvents events(dir.file("events"));

  auto delivered = [&] { return dumpedCounter(control, events, "/dev/hidraw0:delivered"); };
  // The reading loop goes on: 75 more reports read (1.5 s of them) than `from`, with the
  // log trying ten lines a second meanwhile. A loop held up by the full disk never gets
  // there.
  auto readsOn = [&](long from) {
    return waitUntil([&] { return delivered().value_or(0) >= from + 75; }, kHang);
  };

  // Readings go by while nothing can be written: none of those lines, the start-up lines
  // included, reaches standard output.
  ASSERT_TRUE(events.waitForCount("feature-get", 2, kHang)) << monitor.err();
  const std::optional<long> deliveredBefore = delivered();
  ASSERT_TRUE(deliveredBefore);
  EXPECT_TRUE(readsOn(*deliveredBefore));
  EXPECT_EQ(monitor.out(), "");
  ASSERT_TRUE(monitor.running());

  // Room again: the lines come back on both.
  disk.remove("filler");
  ASSERT_TRUE(waitUntil([&] { return countOf(monitor.out(), "Температура") >= 3; }, kHang));

  // Full again, this time in the middle of the file. The file's last page still takes
  // lines until it is full: the line that finds too little room is cut at the page's
  // end, and from then on nothing gets through.
  disk.fill("filler");
  const fs::path logFile = logFileIn(dir.file("disk"));
  auto fileSize = [&] { return fs::file_size(logFile); };
  const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(waitUntil([&] { return fileSize() % page == 0; }, kHang)) << fileSize();
  const auto sizeWhenFull = fileSize();
  // The console shows every whole line of the file, once the console writer is through.
  const std::string fileText = readFile(logFile);
  const std::string wholeLines = fileText.substr(0, fileText.rfind('\n') + 1);
  ASSERT_TRUE(waitUntil([&] { return monitor.out() == wholeLines; }, kHang))
      << "file:\n"
      << wholeLines << "console:\n"
      << monitor.out();
  const std::optional<long> deliveredMidway = delivered();
  ASSERT_TRUE(deliveredMidway);
  EXPECT_TRUE(readsOn(*deliveredMidway));
  EXPECT_EQ(monitor.out(), wholeLines);
  EXPECT_EQ(fileSize(), sizeWhenFull);

  disk.remove("filler");
  const std::size_t readingsSoFar = countOf(monitor.out(), "Температура");
  ASSERT_TRUE(
      waitUntil([&] { return countOf(monitor.out(), "Температура") >= readingsSoFar + 3; }, kHang));

  ASSERT_TRUE(control.send("report /dev/hidraw0 04 f0\n"));
  const ExitStatus status = monitor.wait(kHang);
  EXPECT_EQ(status.code, 0) << describe(status);
  EXPECT_EQ(monitor.err(), "");

  // Every console line went to the file first, in the same order. The file may also hold
  // the start of a line cut short when the disk filled up, with the next line right after.
  const std::string file = readFile(logFileIn(dir.file("disk")));
  std::size_t at = 0;
  for (const std::string& line : linesOf(monitor.out())) {
    at = file.find(line + "\n", at);
    ASSERT_NE(at, std::string::npos) << "on the console but not in the file: " << line;
    at += line.size() + 1;
  }
  EXPECT_TRUE(monitor.out().ends_with("Приложение закрыто\n"));
}

}  // namespace
}  // namespace ferolt::support
