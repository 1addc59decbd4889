// A cloud service that misbehaves in turn under the real monitor: it holds a post
// unanswered, resets the connection, answers 500, answers 200. Posts must never overlap,
// each must end by the 10 s deadline, the log and the reading loop must go on while a post
// is held, and the reading loop must take every report the sensor sends.
//
// Two rounds of the four behaviours take about 30 s.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "fault_support.h"

namespace ferolt::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds that only a hang exceeds.
constexpr auto kHang = 120s;
// A held post ends at the client's 10 s deadline; this much later only a deadline that
// was not set, or set wrong, would end it.
constexpr auto kDeadlineSlack = 5s;

enum class Act { Hang, Reset, Fail, Accept };

const char* nameOf(Act act) {
  switch (act) {
    case Act::Hang:
      return "hang";
    case Act::Reset:
      return "reset";
    case Act::Fail:
      return "500";
    case Act::Accept:
      return "200";
  }
  return "?";
}

// One request as the service saw it: from its arrival until the service was done with it
// (answered, reset, or the client closed the connection of a held request).
struct Post {
  Act act = Act::Accept;
  Clock::time_point arrived;
  Clock::time_point done;
  bool finished = false;
  bool overlapped = false;  // another request was still in flight when it arrived
};

// Answers the n-th request with rotation[n % size]. Each connection has a thread; all
// end with the object.
class FaultyService {
 public:
  explicit FaultyService(std::vector<Act> rotation) : rotation_(std::move(rotation)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FaultyService() {
    if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/api", port_); }

  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::size_t finishedPosts() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(posts_.begin(), posts_.end(), [](const Post& p) { return p.finished; }));
  }
  // The post being held unanswered, if any.
  std::optional<std::size_t> heldPost() const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < posts_.size(); ++i) {
      if (posts_[i].act == Act::Hang && !posts_[i].finished) return i;
    }
    return std::nullopt;
  }
  bool finished(std::size_t post) const {
    std::lock_guard lock(mutex_);
    return posts_.at(post).finished;
  }

 private:
  struct Connection {
    int fd;
    int post = -1;  // the request in flight on it, or -1
  };

  // Waits for `fd` to become readable; false once the service stops.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  void acceptLoop() {
    while (waitReadable(listenFd_)) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto connection = std::make_shared<Connection>(Connection{fd});
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      threads_.emplace_back([this, connection] { serve(*connection); });
    }
  }

  // Reads one request (head and Content-Length body); false at the end of the stream.
  bool readRequest(int fd, std::string& buffer) {
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::size_t length = 0;
        std::string head = buffer.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          const char* digits = head.c_str() + at + 17;
          while (*digits == ' ') ++digits;
          std::from_chars(digits, head.c_str() + head.size(), length);
        }
        if (buffer.size() >= headEnd + 4 + length) {
          buffer.erase(0, headEnd + 4 + length);
          return true;
        }
      }
      if (!waitReadable(fd)) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Marks the post done, once.
  void finish(int post) {
    std::lock_guard lock(mutex_);
    Post& p = posts_[static_cast<std::size_t>(post)];
    if (p.finished) return;
    p.finished = true;
    p.done = Clock::now();
  }

  // A held request is done once its client has closed the connection.
  static bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void serve(Connection& connection) {
    const int fd = connection.fd;
    std::string buffer;
    while (readRequest(fd, buffer)) {
      int post = 0;
      Act act = Act::Accept;
      {
        std::lock_guard lock(mutex_);
        Post p;
        p.arrived = Clock::now();
        p.act = act = rotation_[posts_.size() % rotation_.size()];
        // The client sends a post only after it is done with the one before; a request
        // still held on a connection the client has not closed means two at once.
        for (const auto& other : connections_) {
          if (other.get() == &connection || other->post < 0) continue;
          Post& earlier = posts_[static_cast<std::size_t>(other->post)];
          if (earlier.finished) continue;
          if (peerClosed(other->fd)) {
            earlier.finished = true;
            earlier.done = p.arrived;
          } else {
            p.overlapped = true;
          }
        }
        post = static_cast<int>(posts_.size());
        posts_.push_back(p);
        connection.post = post;
      }
      switch (act) {
        case Act::Hang:
          // Until the client gives up and closes (or the service stops).
          while (waitReadable(fd) && !peerClosed(fd)) {
            char drop[256];
            if (::read(fd, drop, sizeof drop) <= 0) break;
          }
          finish(post);
          ::close(fd);
          return;
        case Act::Reset: {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          finish(post);
          ::close(fd);
          return;
        }
        case Act::Fail:
        case Act::Accept: {
          const std::string reply =
              act == Act::Fail ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          finish(post);  // before the answer: the client may post again right after it
          if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(reply.size())) {
            ::close(fd);
            return;
          }
          std::lock_guard lock(mutex_);
          connection.post = -1;
          break;
        }
      }
    }
    ::close(fd);
  }

  std::vector<Act> rotation_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

TEST(FaultCloud, ServiceThatHangsResetsAndFailsDelaysNeitherTheReadingsNorTheLog) {
  FaultyService service({Act::Hang, Act::Reset, Act::Fail, Act::Accept});
  TempDir dir;
  const auto scenario = dir.file("scenario");
  ASSERT_TRUE(
      writeFile(scenario, "0 add /dev/hidraw0\n0 periodic /dev/hidraw0 100 01 29 09 10 17\n"));
  ProcessOptions options;
  options.args = {
      "-cli",        "-period",       "1", "-path", dir.file("logs").string(), "-cloud-url",
      service.url(), "-cloud-period", "1"};
  options.env = {{"FEROLT_SIM_SCENARIO", scenario.string()},
                 {"FEROLT_SIM_CONTROL", dir.file("control").string()},
                 {"FEROLT_SIM_LOG", dir.file("events").string()},
                 {"FEROLT_CLOUD_TOKEN", e2e::kToken}};
  options.unsetEnv = {"FEROLT_CLOUD_URL", "FEROLT_CLOUD_DEVICE", "FEROLT_CLOUD_PERIOD",
                      "http_proxy",       "HTTP_PROXY",          "all_proxy",
                      "ALL_PROXY"};
  Process monitor = startProcess(options);
  SimControl control(dir.file("control"));
  SimEvents events(dir.file("events"));

  auto delivered = [&] {
    return dumpedCounter(control, events, "/dev/hidraw0:delivered").value_or(0);
  };
  // While post `held` is held, 20 reports are read (2 s of them) and 3 readings logged (3
  // slots): a reading loop or a log held up by the post would stand still until it ends
  // at its 10 s deadline.
  auto goesOnUnder = [&](std::size_t held) {
    const long readBefore = delivered();
    const std::size_t loggedBefore = e2e::occurrences(monitor.out(), e2e::kReadingLine);
    bool wentOn = false;
    waitUntil(
        [&] {
          const bool progress =
              delivered() >= readBefore + 20 &&
              e2e::occurrences(monitor.out(), e2e::kReadingLine) >= loggedBefore + 3;
          const bool stillHeld = !service.finished(held);  // so the progress came under it
          if (progress) wentOn = stillHeld;
          return progress || !stillHeld;
        },
        kHang);
    return wentOn;
  };

  // Reports queued and not yet read. The sensor reports 10 a second: a reading loop held
  // up by a post would leave 10 more waiting each second until the post's 10 s deadline.
  auto waiting = [&]() -> std::optional<long> {
    const std::optional<long> generated = dumpedCounter(control, events, "/dev/hidraw0:generated");
    if (!generated) return std::nullopt;
    return *generated - *events.counter("/dev/hidraw0:delivered");
  };
  // The reports queued before the sensor was opened are read at once.
  ASSERT_TRUE(waitUntil([&] { return waiting().value_or(0) <= 1; }, kHang))
      << "the reading loop did not catch up after start-up: " << waiting().value_or(-1);

  // Two rounds of the four behaviours; each held post is watched while it is held, and the
  // reports waiting unread are sampled at every change of the posts and once a second.
  constexpr std::size_t kPosts = 8;
  const auto started = Clock::now();
  long mostWaiting = 0;
  std::set<std::size_t> watched;
  while (service.finishedPosts() < kPosts) {
    ASSERT_LT(Clock::now() - started, kHang) << monitor.out();
    ASSERT_TRUE(monitor.running()) << monitor.err();
    const std::optional<long> waitingNow = waiting();
    ASSERT_TRUE(waitingNow);
    mostWaiting = std::max(mostWaiting, *waitingNow);
    if (const std::optional<std::size_t> held = service.heldPost();
        held && watched.insert(*held).second) {
      EXPECT_TRUE(goesOnUnder(*held)) << "the readings or the log stood still under a held post";
    }
    const std::size_t arrived = service.posts().size();
    const std::size_t finished = service.finishedPosts();
    waitUntil(
        [&] { return service.posts().size() != arrived || service.finishedPosts() != finished; },
        1s);
  }
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(watched.size(), 2u) << "held posts watched";

  // A post that starts before the run ends is cut short by the end, not by its deadline.
  const auto endAsked = Clock::now();
  ASSERT_TRUE(control.send("stop-periodic /dev/hidraw0\nreport /dev/hidraw0 04 f0\n"));
  const ExitStatus status = monitor.wait(kHang);
  EXPECT_EQ(status.code, 0) << describe(status) << "\n" << monitor.err();
  const std::string out = monitor.out();
  const std::string err = monitor.err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;

  // One post at a time, each ended by its deadline; a held one is given up at the deadline.
  std::string seen;
  for (const Post& p : service.posts()) {
    if (!p.finished) continue;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(p.done - p.arrived);
    seen += fmt::format("{} {} ms; ", nameOf(p.act), took.count());
    EXPECT_FALSE(p.overlapped) << nameOf(p.act) << " came while another post was in flight";
    EXPECT_LE(took, 10s + kDeadlineSlack) << nameOf(p.act);
    if (p.act == Act::Hang && p.done < endAsked) {
      EXPECT_GE(took, 9000ms);
    }
  }
  fmt::print("{} posts in {:.1f} s: {}most reports waiting at once: {}\n", service.posts().size(),
             std::chrono::duration<double>(elapsed).count(), seen, mostWaiting);

  // Every report was read, and none waited for long: a post that held the reading loop up
  // would have left up to 100 waiting by its deadline; a busy machine that stalls the loop
  // for a moment leaves a few.
  EXPECT_LT(mostWaiting, 50) << "reports waited unread while posts were made";
  EXPECT_EQ(events.counter("/dev/hidraw0:generated"), events.counter("/dev/hidraw0:delivered"));
  EXPECT_EQ(events.counter("/dev/hidraw0:dropped"), 0);
  EXPECT_EQ(events.counter("openHandles"), 0);

  // Each failed post was logged.
  EXPECT_GE(e2e::occurrences(out, "Ошибка записи в skivra: "), 6u) << out;
  EXPECT_GE(e2e::occurrences(out, "Ошибка записи в skivra: cloud вернул 500 Internal Server Error"),
            2u)
      << out;

  e2e::expectNoToken(out, "standard output");
  e2e::expectNoToken(err, "standard error");
  for (const auto& file : e2e::filesIn(dir.file("logs"))) {
    e2e::expectNoToken(readFile(file), "the log file");
  }
}

}  // namespace
}  // namespace ferolt::support
