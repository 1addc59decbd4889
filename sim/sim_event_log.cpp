#include "sim_event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "ferolt_sim.h"

namespace fsim {
namespace detail {
namespace {

std::atomic<int> logFd{-1};

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void logEvent(std::string_view line) {
  const int fd = logFd.load();
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  // One write: with O_APPEND the whole line lands at the end in one piece.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool eventLogOpen() {
  return logFd.load() >= 0;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex4(std::uint16_t value) {
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4)) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0x0F];
  }
  return out;
}

std::string decimal(long long value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // The process may start with a standard stream closed; our descriptors must not take
  // its number, or the monitor's console writes would land in our files.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace detail

std::optional<std::string> openEventLog(const std::string& path) {
  const int fd = detail::aboveStandardStreams(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0)
    return "cannot open event log " + path + ": " + std::generic_category().message(errno);
  // A previous log stays open: another thread may be writing to it right now.
  detail::logFd.store(fd);
  return std::nullopt;
}

}  // namespace fsim
