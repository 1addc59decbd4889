// A wall clock that a test can step: preloaded under the monitor, it adds a shift to
// CLOCK_REALTIME (and its coarse variant) in clock_gettime, which is what
// std::chrono::system_clock::now calls. The shift, in whole seconds, is read from the
// file named by FEROLT_TEST_CLOCK_SHIFT and read again at most every 10 ms of steady
// time; an unreadable or unparsable file keeps the shift already in use. Other clocks
// pass through untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

constexpr std::int64_t kRereadNs = 10'000'000;

char shiftPath[4096];
std::atomic<std::int64_t> shiftSeconds{0};
std::atomic<std::int64_t> nextReadNs{0};

__attribute__((constructor)) void readShiftPath() {
  const char* path = std::getenv("FEROLT_TEST_CLOCK_SHIFT");
  if (path != nullptr && std::strlen(path) < sizeof shiftPath) {
    std::strcpy(shiftPath, path);
  }
}

ClockGettime realClockGettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

void rereadShift() {
  const int fd = ::open(shiftPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[32];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return;
  const char* end = text + n;
  while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
  std::int64_t seconds = 0;
  const auto [ptr, ec] = std::from_chars(text, end, seconds);
  if (ec == std::errc() && ptr == end) shiftSeconds.store(seconds);
}

std::int64_t currentShift() {
  if (shiftPath[0] == '\0') return 0;
  timespec mono{};
  realClockGettime()(CLOCK_MONOTONIC, &mono);
  const std::int64_t now = mono.tv_sec * 1'000'000'000LL + mono.tv_nsec;
  std::int64_t due = nextReadNs.load();
  // One caller rereads; the others go on with the shift in use.
  if (now >= due && nextReadNs.compare_exchange_strong(due, now + kRereadNs)) rereadShift();
  return shiftSeconds.load();
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  const int rc = realClockGettime()(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += currentShift();
  }
  return rc;
}
