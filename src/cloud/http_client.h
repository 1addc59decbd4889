// The HTTP client of one CloudClient: one libcurl easy handle, reused for every exchange so
// that its connections are reused. Not thread-safe: exchanges run one at a time on the
// caller's thread. No cookie store, TLS 1.2 at least with verification on, at most 10
// redirects and only to http and https; the Authorization header is never sent to another
// host. A redirected POST stays a POST with its body, except after 303 (See Other), which
// is read with GET.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ferolt {

class HttpClient {
 public:
  // The final response of an exchange.
  struct Response {
    int code = 0;
    std::string statusText;  // "404 Not Found": the code and the reason phrase as sent, whole
    std::string body;        // the first bytes of the body, up to the limit given to perform
  };

  // Trusts the system's certificate authorities.
  HttpClient();
  // Trusts only the authorities in the PEM file `caFile` (tests bring their own).
  explicit HttpClient(std::string caFile);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sets up one POST of `body` (sent with its length, not chunked) to `url`, bound to
  // `deadline`. Each of `headers` is a "Name: value" line replacing the client's own value.
  Status preparePost(const std::string& url, const std::vector<std::string>& headers,
                     std::string_view body, SteadyTime deadline);

  // Runs the prepared exchange. An error means no final response came. Once the final
  // status line and headers are in, a later failure (the deadline while the body is read)
  // still gives the response, with the body bytes read so far. Of the body, the first
  // `bodyLimit` bytes are kept and the rest is read and dropped.
  Result<Response> perform(std::size_t bodyLimit);

  // What one exchange has seen so far; filled by libcurl's callbacks.
  struct Exchange {
    int code = 0;
    std::string statusText;
    bool hasLocation = false;
    bool headersDone = false;
    std::string body;
    std::size_t bodyLimit = 0;
  };

 private:
  struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  std::unique_ptr<CURL, CurlDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::string caFile_;
  SteadyTime deadline_{};
  Exchange exchange_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace ferolt
