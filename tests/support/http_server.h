// A small HTTP/1.1 server on a loopback address for tests and benchmarks, plain or over TLS
// (OpenSSL). It records every request (method, target, headers, body) and answers each
// with a scripted reply: a status line, headers and a body sent whole or in slow pieces,
// or no answer at all. It keeps connections alive between requests unless a reply says
// otherwise. Over TLS, a connection whose handshake fails records nothing.
//
// Threads: one acceptor thread and one thread per connection, all ended and joined by
// stop() or the destructor, which also cut short every pause and unanswered request.
// All public members are thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ferolt::support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent, e.g. "/api/state/ferolt-1"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order sent, names as sent, values without surrounding blanks
  std::string body;     // de-chunked when sent in chunks
  bool chunked = false;

  // The first value of a header (name without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct ScriptedReply {
  std::string statusLine = "HTTP/1.1 200 OK";  // sent as is, followed by CR LF
  HeaderList headers;
  std::string body;
  // Adds Content-Length; without it the body ends when the connection closes.
  bool contentLength = true;
  // Closes the connection after this reply.
  bool close = false;
  // Reads the request and never answers; the connection stays open until the server stops.
  bool noAnswer = false;
  // The head goes at once; the body follows after bodyDelay, in pieces of pieceSize bytes
  // (0: all at once) with pieceDelay between them.
  std::chrono::milliseconds bodyDelay{0};
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};

  // "HTTP/1.1 <code> <reason>" (no reason: "HTTP/1.1 <code>") with `body`.
  static ScriptedReply status(int code, std::string_view reason, std::string body = {});
  // `code` with a Location header and an empty body.
  static ScriptedReply redirect(int code, std::string location);
  static ScriptedReply hang();
};

// A server's certificate chain and private key, PEM files.
struct TlsIdentity {
  std::string certFile;
  std::string keyFile;
};

class HttpServer {
 public:
  // Listens on `address` (IPv4, e.g. "127.0.0.1" or "127.0.0.2") at a free port.
  static Result<std::unique_ptr<HttpServer>> start(const std::string& address = "127.0.0.1");
  // The same, speaking HTTPS with `identity`. `maxVersion` (an OpenSSL version such as
  // TLS1_1_VERSION; 0 for none) caps the protocol; a cap below TLS 1.2 also lowers the
  // server's security level to 0, without which OpenSSL speaks no older version.
  static Result<std::unique_ptr<HttpServer>> startTls(const TlsIdentity& identity,
                                                      const std::string& address = "127.0.0.1",
                                                      int maxVersion = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" (https over TLS) followed by `path`.
  std::string url(std::string_view path = "") const;

  // Replies are used in order, one per request; when none is queued the default reply
  // (200 OK, empty body, unless set) answers.
  void enqueue(ScriptedReply reply);
  void setDefaultReply(ScriptedReply reply);
  // Answers every request through `handler` instead (called on connection threads).
  void setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have been recorded; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t connections() const;

  // Ends every thread and closes every socket. Idempotent.
  void stop();

 private:
  struct TlsContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;
  class Connection;

  static Result<std::unique_ptr<HttpServer>> listenOn(const std::string& address, TlsContext tls);
  HttpServer(std::string address, int listenFd, std::uint16_t port, int stopRead, int stopWrite,
             TlsContext tls);

  void acceptLoop();
  void serve(int fd);
  void exchange(Connection& connection);
  ScriptedReply replyFor(const RecordedRequest& request);
  // Waits for `events` on `fd`; false once the server stops or the wait fails.
  bool waitFor(int fd, short events);
  // Sleeps `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  TlsContext tls_;  // none for plain HTTP
  std::string address_;
  int listenFd_;
  std::uint16_t port_;
  int stopRead_;
  int stopWrite_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> queue_;
  ScriptedReply defaultReply_;
  std::function<ScriptedReply(const RecordedRequest&)> handler_;
  std::size_t connections_ = 0;
  std::vector<std::thread> connectionThreads_;
  bool stopped_ = false;

  std::thread acceptor_;
};

}  // namespace ferolt::support
