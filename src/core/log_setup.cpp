/*
 * Names, places and opens the log file, and builds the output that feeds it. logFileName stamps
 * local time into the name, joinPath and cleanPath normalise a path lexically, makeDirectories
 * creates it one element at a time, and LogFile::open keeps a descriptor only for a regular file.
 * LogOutput sends each line to the file and then, through bestEffortWriter, to the console, so
 * only the file's outcome reaches the logger.
 */
#include "core/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace ferolt {

std::string logFileName(WallTime now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900; {:02} pads, so 9 seconds
  // reads "09".
  return fmt::format("ferolt_{:02}.{:02}.{:04}_{:02}.{:02}.{:02}.log", local.tm_mday,
                     local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                     local.tm_sec);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that one is an unresolved ".." itself; with
      // nothing to cancel it is kept in a relative path and dropped at the root: "a/../../b" gives
      // "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  // A separator is always inserted and cleanPath folds doubles, so "a" and "/x" give "a/x", not
  // "/x".
  return cleanPath(joined);
}

namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

Error notRegularFile(const std::string& path) {
  return Error(fmt::format("open {}: not a regular file", path));
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status makeDirectories(const std::string& path) {
  if (isDirectory(path)) return std::nullopt;
  // Each missing element gets 0755 itself; creating parents in one go would give 0777.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading "/", so "/var/log" tries "/var" and then the whole
    // path, which substr yields once find returns npos.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    // A prefix ending in "/" comes from a doubled separator ("a//b" gives "a/") and names the
    // directory already handled.
    if (prefix.empty() || (prefix.size() > 1 && prefix.back() == '/')) continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      if (isDirectory(prefix)) continue;
      return pathError("mkdir", prefix, ENOTDIR);
    }
    return pathError("mkdir", prefix, err);
  }
  return std::nullopt;
}

Result<std::unique_ptr<LogFile>> LogFile::open(const std::string& path) {
  // Without O_NONBLOCK a FIFO at the name would hold start-up until someone reads it.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    // A symlink (ELOOP) or a FIFO without a reader (ENXIO) says more as what it is.
    struct stat st {};
    // lstat does not follow the name, so it sees the symlink or FIFO itself; any other errno, or a
    // regular file at the name, keeps the system's message.
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return notRegularFile(path);
    }
    return pathError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)::close(fd);
    return notRegularFile(path);
  }
  // Writes to our own descriptor may wait as writes to a file do.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() {
  close();
}

void LogFile::close() {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

// fanOut_ takes the address of the member console_, declared and so built before it; the file
// comes first, so a failed or short file write returns before the console is tried.
LogOutput::LogOutput(LineWriter& file, LineWriter& console)
    : console_(console), fanOut_({&file, &console_}) {}

WriteOutcome LogOutput::write(std::string_view bytes) {
  return fanOut_.write(bytes);
}

}  // namespace ferolt
