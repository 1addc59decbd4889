/*
 * Serves scripted HTTP/1.1 replies, plain or over TLS, on an IPv4 address; the port is left at
 * zero, so the kernel picks it. An accepting thread starts one thread per connection. Each
 * connection thread reads request heads and their bodies (Content-Length or chunked), records the
 * request, and answers with the handler if one is set, otherwise the next queued reply, otherwise
 * the default reply. A pipe serves as the stop signal: stop writes one byte, every blocking wait
 * polls that pipe and gives up, and the threads end and are joined. Replies can be delayed, sent
 * in pieces, or withheld until stop.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ferolt::support {
namespace {

// Folds only ASCII A to Z, for comparing header names and values such as "100-Continue".
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
Error systemError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Reports the first queued OpenSSL error and clears the others, so a later failure does not show a
// stale error.
Error tlsError(std::string_view what) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, text));
}

// Reads "Method Target Version" and the header lines of one request head.
RecordedRequest parseHead(std::string_view head) {
  RecordedRequest r;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const std::size_t s1 = line.find(' ');
  // With no first space, the search starts at npos and finds nothing, so target and version stay
  // empty.
  const std::size_t s2 = line.find(' ', s1 == std::string_view::npos ? s1 : s1 + 1);
  r.method = std::string(line.substr(0, s1));
  // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so the target is substr(4, 2) = "/a" and the
  // version is "HTTP/1.1". With no second space, the length s2 - s1 - 1 is huge and substr stops
  // at the end.
  if (s1 != std::string_view::npos) r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  if (s2 != std::string_view::npos) r.version = std::string(line.substr(s2 + 1));
  while (eol != std::string_view::npos) {
    // Each pass drops the line just read and its CRLF. The head ends before the blank line, so its
    // last line has no CRLF; eol becomes npos and the loop ends after that line.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped. The header name is kept as sent, and only the value is
    // trimmed.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trimBlanks(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// Returns the first header with that name, matched without regard to case; headerCount shows
// whether there are more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalNoCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += equalNoCase(h.first, name) ? 1 : 0;
  return n;
}

// An empty reason gives "HTTP/1.1 204" with no trailing blank.
ScriptedReply ScriptedReply::status(int code, std::string_view reason, std::string body) {
  ScriptedReply r;
  r.statusLine = reason.empty() ? fmt::format("HTTP/1.1 {}", code)
                                : fmt::format("HTTP/1.1 {} {}", code, reason);
  r.body = std::move(body);
  return r;
}

// The reason text is "Redirect" whatever the code.
ScriptedReply ScriptedReply::redirect(int code, std::string location) {
  ScriptedReply r = status(code, "Redirect");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The connection still reads and records the request, but sends nothing until the server stops.
ScriptedReply ScriptedReply::hang() {
  ScriptedReply r;
  r.noAnswer = true;
  return r;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& address) {
  return listenOn(address, nullptr);
}

Result<std::unique_ptr<HttpServer>> HttpServer::startTls(const TlsIdentity& identity,
                                                         const std::string& address,
                                                         int maxVersion) {
  TlsContext tls(SSL_CTX_new(TLS_server_method()));
  if (!tls || SSL_CTX_use_certificate_chain_file(tls.get(), identity.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.get(), identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tlsError("TLS set-up with " + identity.certFile);
  }
  // A maxVersion of 0 leaves OpenSSL's version limits unchanged.
  if (maxVersion != 0) {
    if (maxVersion < TLS1_2_VERSION) {
      // Security level 0 lets the older protocols and their ciphers through.
      SSL_CTX_set_security_level(tls.get(), 0);
      // The protocol floor of the system's configuration goes too.
      if (SSL_CTX_set_min_proto_version(tls.get(), 0) != 1) return tlsError("TLS minimum");
    }
    if (SSL_CTX_set_max_proto_version(tls.get(), maxVersion) != 1) {
      return tlsError("TLS version cap");
    }
  }
  return listenOn(address, std::move(tls));
}

Result<std::unique_ptr<HttpServer>> HttpServer::listenOn(const std::string& address,
                                                         TlsContext tls) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Accepts only a dotted IPv4 address; names are refused.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return Error("not an IPv4 address: " + address);
  }
  // A non-blocking listener lets a connection that is gone between poll and accept4 fail that one
  // accept, which the loop skips, instead of blocking the thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return systemError("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    Error e = systemError("bind " + address);
    ::close(fd);
    return e;
  }
  // Reads back the port the kernel chose, since the port in addr was zero.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The stop pipe: stop writes to one end, and every wait polls the other.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    Error e = systemError("pipe");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<HttpServer>(
      new HttpServer(address, fd, ntohs(addr.sin_port), pipeFds[0], pipeFds[1], std::move(tls)));
}

HttpServer::HttpServer(std::string address, int listenFd, std::uint16_t port, int stopRead,
                       int stopWrite, TlsContext tls)
    : tls_(std::move(tls)),
      address_(std::move(address)),
      listenFd_(listenFd),
      port_(port),
      stopRead_(stopRead),
      stopWrite_(stopWrite) {
  // Started only after every member is set, since acceptLoop uses them at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  // Stops and joins every thread before the members they use are destroyed.
  stop();
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", address_, port_, path);
}

void HttpServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  // Queued replies are used in order, but only while no handler is set.
  queue_.push_back(std::move(reply));
}

void HttpServer::setDefaultReply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

void HttpServer::setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every request recorded since start, not only those after this call.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, for example from the destructor after an explicit stop, returns at once.
    if (stopped_) return;
    stopped_ = true;
  }
  // Never read: the pipe stays readable and wakes every wait for good.
  (void)!::write(stopWrite_, "x", 1);
  // The acceptor is joined first, and it checks stopped_ under the mutex, so no connection thread
  // can be added after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connectionThreads_);
  }
  // The descriptors are closed only after all threads are joined, so no thread polls a closed
  // descriptor.
  for (std::thread& t : threads) t.join();
  ::close(listenFd_);
  ::close(stopRead_);
  ::close(stopWrite_);
}

// Blocks with no timeout until fd is ready or the server stops. When both happen at once, stop
// wins, because fds[1] is checked first.
bool HttpServer::waitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {stopRead_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Returns true once the whole delay has passed, and false when the server stops or poll fails.
bool HttpServer::pause(std::chrono::milliseconds d) {
  pollfd fd{stopRead_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounding up makes a remainder under 1 ms still wait, instead of polling with a zero timeout
    // over and over.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One accepted connection, plain or TLS: reads and writes on the non-blocking socket that
// wait as long as needed and give up when the server stops. Closes the socket when done.
class HttpServer::Connection {
 public:
  Connection(HttpServer& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() {
    if (ssl_) {
      // Best effort, and only on a sound session: it tells the peer that a body without a
      // length is complete.
      if (!failed_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, when the server speaks TLS; false when it fails.
  bool open() {
    if (!server_.tls_) return true;
    ssl_ = SSL_new(server_.tls_.get());
    // failed_ records a failed handshake, so the destructor skips SSL_shutdown.
    failed_ = !ssl_ || SSL_set_fd(ssl_, fd_) != 1 || tlsCall([&] { return SSL_accept(ssl_); }) <= 0;
    return !failed_;
  }

  // Some bytes into `buf`; 0 at the peer's end, on an error or when the server stops.
  std::size_t receive(char* buf, std::size_t size) {
    if (ssl_) {
      const int n = tlsCall([&] { return SSL_read(ssl_, buf, static_cast<int>(size)); });
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, 0);
      // 0 means the peer closed its side.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return 0;
      if (!server_.waitFor(fd_, POLLIN)) return 0;
    }
  }

  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl_) {
        const int n =
            tlsCall([&] { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); });
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // MSG_NOSIGNAL makes a write to a closed peer give EPIPE instead of a signal.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!server_.waitFor(fd_, POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  // Repeats a TLS call (with the same arguments, as OpenSSL wants) while it waits for the
  // socket; its result, at most 0 on failure or when the server stops.
  template <class Call>
  int tlsCall(Call call) {
    for (;;) {
      // Clearing first means SSL_get_error looks only at this call's errors.
      ERR_clear_error();
      const int n = call();
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) {
        if (!server_.waitFor(fd_, POLLIN)) return 0;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!server_.waitFor(fd_, POLLOUT)) return 0;
      } else {
        // Only fatal errors mark the session. A clean close by the peer leaves failed_ false, so
        // the close notice is still sent.
        failed_ = err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL;
        return n;
      }
    }
  }

  HttpServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

void HttpServer::acceptLoop() {
  while (waitFor(listenFd_, POLLIN)) {
    // Non-blocking like the listener, so the Connection reads and writes can wait through waitFor
    // and give up at stop.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Replies go out in several writes; none should wait for the peer's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // stop may have begun between the poll and this lock, and the thread list may already be
    // swapped out; closing here keeps a thread from being started that no one would join.
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++connections_;
    connectionThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

ScriptedReply HttpServer::replyFor(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the reply is chosen, so waitForRequests sees it even when the
    // reply is a hang.
    requests_.push_back(request);
    recorded_.notify_all();
    if (!handler_) {
      if (queue_.empty()) return defaultReply_;
      ScriptedReply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // The handler is copied and called outside the lock, so it can call methods such as requests()
    // without deadlock.
    handler = handler_;
  }
  return handler(request);
}

void HttpServer::serve(int fd) {
  // OpenSSL writes with write(): a peer that has gone must give EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The signal mask belongs to this thread only, so only the connection threads are changed.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Connection connection(*this, fd);
  if (connection.open()) exchange(connection);
}

// Serves requests one after another on the same connection until a reply closes it or the peer's
// data ends.
void HttpServer::exchange(Connection& connection) {
  std::string in;
  // Appends what the peer sent; false at its end, on an error or when the server stops.
  auto readMore = [&] {
    char buf[4096];
    const std::size_t n = connection.receive(buf, sizeof buf);
    in.append(buf, n);
    return n > 0;
  };
  auto readLine = [&](std::string& line) {
    std::size_t eol;
    while ((eol = in.find("\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    line = in.substr(0, eol);
    in.erase(0, eol + 2);
    return true;
  };
  auto readBytes = [&](std::size_t n, std::string& out) {
    while (in.size() < n) {
      if (!readMore()) return false;
    }
    out.append(in, 0, n);
    in.erase(0, n);
    return true;
  };

  for (;;) {
    std::size_t headEnd;
    // Reads until the blank line that ends the head; bytes after it stay in `in` for the body or
    // the next request.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return;
    }
    RecordedRequest request = parseHead(std::string_view(in).substr(0, headEnd));
    in.erase(0, headEnd + 4);

    // Sends 100 Continue before reading the body, for a client that waits for it before sending
    // the body.
    if (auto expect = request.header("Expect"); expect && equalNoCase(*expect, "100-continue")) {
      if (!connection.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    const auto te = request.header("Transfer-Encoding");
    if (te && te->find("chunked") != std::string::npos) {
      request.chunked = true;
      for (;;) {
        std::string line;
        if (!readLine(line)) return;
        std::size_t size = 0;
        // The size is hex: "1a" means 26 bytes. from_chars stops at a ";" extension. A line that
        // does not parse leaves the size at 0 and is taken as the last chunk.
        std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (size == 0) {
          // After the last chunk, trailer lines are read and dropped up to the blank line.
          do {
            if (!readLine(line)) return;
          } while (!line.empty());
          break;
        }
        std::string crlf;
        // Each chunk's data is followed by a CRLF, which is read and thrown away.
        if (!readBytes(size, request.body) || !readBytes(2, crlf)) return;
      }
    } else if (auto cl = request.header("Content-Length")) {
      std::size_t size = 0;
      std::from_chars(cl->data(), cl->data() + cl->size(), size);
      if (!readBytes(size, request.body)) return;
    }

    const ScriptedReply reply = replyFor(request);
    if (reply.noAnswer) {
      // Holds the connection open without answering until the server stops, for at most 24 hours.
      pause(std::chrono::hours(24));
      return;
    }
    std::string head = reply.statusLine + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.contentLength) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    // Without a Content-Length, the body ends when the connection closes, so the reply says so.
    if (reply.close || !reply.contentLength) head += "Connection: close\r\n";
    head += "\r\n";
    std::string_view body = reply.body;
    // With no delay and no pieces, the body goes out in the same write as the head.
    if (reply.bodyDelay.count() == 0 && reply.pieceSize == 0) {
      head += body;
      body = {};
    }
    if (!connection.sendAll(head)) return;
    if (reply.bodyDelay.count() > 0 && !pause(reply.bodyDelay)) return;
    // A pieceSize of 0 sends the rest of the body in one write.
    const std::size_t piece = reply.pieceSize == 0 ? body.size() : reply.pieceSize;
    while (!body.empty()) {
      const std::size_t n = std::min(piece, body.size());
      if (!connection.sendAll(body.substr(0, n))) return;
      body.remove_prefix(n);
      // The piece delay applies only between pieces, never after the last one.
      if (!body.empty() && reply.pieceDelay.count() > 0 && !pause(reply.pieceDelay)) return;
    }
    // Otherwise the connection stays open and the loop reads the next request.
    if (reply.close || !reply.contentLength) return;
  }
}

}  // namespace ferolt::support
