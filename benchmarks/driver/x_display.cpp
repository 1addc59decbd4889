/*
 * Starts an Xvfb server that picks its own display and writes the number back through an inherited
 * pipe, then builds the ":N" display string from it. The window lookup and the close request each
 * open a fresh client connection on that display per call. Xvfb::start must succeed first, since
 * the other calls need the display string.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/x_client.h"

namespace ferolt::bench {

Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::filesystem::path& workDir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  support::ProcessOptions options;
  options.program = "Xvfb";
  // "-displayfd 3" matches passFd, so fds[1] must reach the child as fd 3.
  options.args = {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  options.preloadSim = false;
  options.stdoutPath = "/dev/null";
  options.stderrPath = workDir / "xvfb.stderr";
  options.passFd = fds[1];
  auto child = support::Process::start(options);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return child.error();
  }
  // The server writes its display number once it is ready for clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads until a newline arrives; each poll waits up to 10 s, and EOF or a read error ends the
  // loop early.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    return Error("Xvfb did not start: " + support::fileTail(workDir / "xvfb.stderr"));
  }
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(child.value()), ":" + number));
}

Result<unsigned long> waitForWindowOf(const std::string& display, pid_t pid,
                                      std::chrono::milliseconds timeout) {
  auto client = support::XClient::connect(display);
  if (!client) return client.error();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while looks at least once even with a zero timeout, then retries every 20 ms until the
  // deadline.
  do {
    if (const support::XWindow found = client.value()->windowOf(pid)) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return Error("no window of process " + std::to_string(pid) + " on " + display);
}

Status requestClose(const std::string& display, unsigned long window) {
  auto client = support::XClient::connect(display);
  if (!client) return client.error();
  if (!client.value()->requestClose(window)) return Error("XSendEvent failed");
  return std::nullopt;
}

}  // namespace ferolt::bench
