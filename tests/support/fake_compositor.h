// A Wayland socket stand-in for window and display-probe tests: each connection it takes
// is closed at once, as by a compositor going away, or, when it answers, after the
// client's first request has been echoed (enough for one round trip).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace ferolt::support {

class FakeCompositor {
 public:
  FakeCompositor(const std::string& path, bool answers) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_, 16) == 0;
    thread_ = std::thread([this, answers] {
      for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(client)) {
        ++connections;
        char request[12];
        if (answers && ::recv(client, request, sizeof request, MSG_WAITALL) == sizeof request) {
          (void)::send(client, request, sizeof request, MSG_NOSIGNAL);
        }
      }
    });
  }
  ~FakeCompositor() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listener_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // Whether the socket is bound and listening.
  bool ok() const { return listening_; }

  std::atomic<int> connections{0};

 private:
  int listener_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace ferolt::support
