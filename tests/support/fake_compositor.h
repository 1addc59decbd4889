// A Wayland socket stand-in for window and display-probe tests. Each connection it takes
// is closed at once, as by a compositor going away; or it reads the client's first
// request and echoes it (enough for one round trip), then closes; or it reads that
// request and never answers, holding the client in its wait until the compositor goes
// away (goAway or the end of the object). The first connection and the later ones may be
// treated differently: the display probe makes the first, Qt the second.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ferolt::support {

class FakeCompositor {
 public:
  enum class Reply { Close, Echo, Withhold };

  FakeCompositor(const std::string& path, Reply first, Reply later) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_, 16) == 0;
    thread_ = std::thread([this, first, later] { serve(first, later); });
  }
  // Answers every connection (`answers`) or closes each at once.
  FakeCompositor(const std::string& path, bool answers)
      : FakeCompositor(path, answers ? Reply::Echo : Reply::Close,
                       answers ? Reply::Echo : Reply::Close) {}
  ~FakeCompositor() {
    goAway();
    ::close(listener_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // Whether the socket is bound and listening.
  bool ok() const { return listening_; }

  // Takes no more connections and closes those it holds; they are closed on return.
  void goAway() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> connections{0};
  // Connections whose first request has come in, answered or held.
  std::atomic<int> requests{0};

 private:
  void serve(Reply first, Reply later) {
    std::vector<int> held;
    for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      const Reply reply = ++connections == 1 ? first : later;
      char request[12];
      const bool got = reply != Reply::Close &&
                       ::recv(client, request, sizeof request, MSG_WAITALL) == sizeof request;
      if (got) ++requests;
      if (got && reply == Reply::Withhold) {
        held.push_back(client);
        continue;
      }
      if (got) (void)::send(client, request, sizeof request, MSG_NOSIGNAL);
      ::close(client);
    }
    for (int client : held) ::close(client);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace ferolt::support
