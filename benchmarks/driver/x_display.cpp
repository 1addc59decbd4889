#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Xlib's macro would hide the project's Status type.
#undef Status

#include <cerrno>
#include <cstring>
#include <thread>

namespace ferolt::bench {
namespace {

// A display connection, closed on scope exit.
struct Connection {
  explicit Connection(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
  Display* dpy;
};

bool hasPid(Display* dpy, Window w, Atom pidAtom, pid_t pid) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data && items == 1 && format == 32) {
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(dpy, w, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::filesystem::path& workDir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  support::ProcessOptions options;
  options.program = "Xvfb";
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
  Connection c(display);
  if (!c.dpy) return Error("cannot open display " + display);
  const Atom pidAtom = XInternAtom(c.dpy, "_NET_WM_PID", False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c.dpy, DefaultRootWindow(c.dpy), &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        if (hasPid(c.dpy, children[i], pidAtom, pid) && viewable(c.dpy, children[i])) {
          const Window found = children[i];
          XFree(children);
          return static_cast<unsigned long>(found);
        }
      }
      if (children) XFree(children);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return Error("no window of process " + std::to_string(pid) + " on " + display);
}

Status requestClose(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.dpy) return Error("cannot open display " + display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(c.dpy, window, False, NoEventMask, &event)) return Error("XSendEvent failed");
  XSync(c.dpy, False);
  return std::nullopt;
}

}  // namespace ferolt::bench
