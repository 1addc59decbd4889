/*
 * Works the two named-pipe links to the simulated sensor. EventStream::open creates the event FIFO
 * and an eventfd, then starts a thread that polls both. The thread splits what it reads into
 * lines, stamps each line with the instant of its read, appends it under the mutex and wakes
 * anyone in waitFor. The destructor signals the eventfd and joins the thread before it closes the
 * descriptors. ControlFifo sends single step lines, and parseReportCounts pulls one device's three
 * counters from a counters line.
 */
#include "sim_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ferolt::bench {
namespace {

Status makeFifo(const std::filesystem::path& path) {
  // EEXIST is accepted, so a path that already exists under this name is reused rather than
  // treated as an error.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return Error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

long counterValue(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  // Returns -1 when the key is missing. from_chars leaves value untouched when no digits follow,
  // so that case also gives -1. Example: key " a:generated=" in "counters a:generated=42 ..."
  // gives 42.
  if (at == std::string_view::npos) return -1;
  const char* begin = line.data() + at + key.size();
  long value = -1;
  std::from_chars(begin, line.data() + line.size(), value);
  return value;
}

}  // namespace

Result<std::unique_ptr<EventStream>> EventStream::open(const std::filesystem::path& fifo) {
  if (Status err = makeFifo(fifo)) return *err;
  // Opening read-write means open does not wait for a writer. The driver's own write end also
  // means no end of file when the child closes its end.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("open " + fifo.string() + ": " + std::strerror(errno));
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    ::close(fd);
    return Error(std::string("eventfd: ") + std::strerror(errno));
  }
  // The reader thread holds a raw pointer to the stream; the destructor joins that thread before
  // any member is destroyed.
  std::unique_ptr<EventStream> stream(new EventStream(fd, stopFd));
  stream->reader_ = std::thread([s = stream.get()] { s->readLoop(); });
  return stream;
}

EventStream::~EventStream() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  reader_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void EventStream::readLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is checked before data, so any bytes still unread in the FIFO are dropped at
    // shutdown.
    if (fds[1].revents) return;
    // One instant is taken per read. Every line completed by this read gets it, including a line
    // whose start came in an earlier read.
    const Steady::time_point now = Steady::now();
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // A read that returns no data goes back to poll. This covers EAGAIN on the non-blocking
    // descriptor.
    if (n <= 0) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard lock(mutex_);
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      events_.push_back({now, pending.substr(start, nl - start)});
    }
    // A trailing partial line stays in pending until a later read brings its line feed.
    pending.erase(0, start);
    arrived_.notify_all();
  }
}

std::optional<std::pair<std::size_t, SimEvent>> EventStream::waitFor(
    std::string_view prefix, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  std::optional<std::pair<std::size_t, SimEvent>> found;
  // The predicate keeps `next` between wake-ups, so each wake-up scans only the events added since
  // the last one. On timeout, found stays empty. Callers can pass the returned index + 1 as `from`
  // to look for the next match.
  arrived_.wait_for(lock, timeout, [&] {
    for (; next < events_.size(); ++next) {
      if (events_[next].line.starts_with(prefix)) {
        found.emplace(next, events_[next]);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t EventStream::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::vector<SimEvent> EventStream::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Result<std::unique_ptr<ControlFifo>> ControlFifo::open(const std::filesystem::path& fifo) {
  if (Status err = makeFifo(fifo)) return *err;
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error("open " + fifo.string() + ": " + std::strerror(errno));
  return std::unique_ptr<ControlFifo>(new ControlFifo(fd));
}

ControlFifo::~ControlFifo() {
  ::close(fd_);
}

Status ControlFifo::send(std::string_view step) {
  const std::string line = std::string(step) + "\n";
  // Shorter than PIPE_BUF: one write puts the whole line in the pipe at once.
  ssize_t n;
  do {
    // The descriptor is blocking, so a full pipe makes this write wait. It is retried only on
    // EINTR; a short write or any other error becomes an Error.
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    return Error(std::string("control write: ") + std::strerror(errno));
  }
  return std::nullopt;
}

std::optional<ReportCounts> parseReportCounts(std::string_view countersLine,
                                              std::string_view device) {
  // The key starts with a space and ends with a colon, " <device>:generated=", so it matches a
  // whole token: device "a" does not match inside "ba:generated=". The result is nullopt unless
  // all three counters are found.
  std::string prefix(" ");
  prefix.append(device).append(":");
  ReportCounts counts;
  counts.generated = counterValue(countersLine, prefix + "generated=");
  counts.delivered = counterValue(countersLine, prefix + "delivered=");
  counts.dropped = counterValue(countersLine, prefix + "dropped=");
  if (counts.generated < 0 || counts.delivered < 0 || counts.dropped < 0) return std::nullopt;
  return counts;
}

}  // namespace ferolt::bench
