#include "cloud/http_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "cloud/cloud_response.h"

namespace ferolt {
namespace {

constexpr long kMaxRedirects = 10;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void readStatusLine(std::string_view line, HttpClient::Exchange& ex) {
  const std::optional<StatusLine> status = parseStatusLine(line);
  ex.code = status ? status->code : 0;
  ex.statusText = status ? status->text : std::string();
}

// Called once per header line, status lines and the blank line that ends a block included.
// A new status line starts a new response (an interim one, a redirect, or the final one).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<HttpClient::Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    readStatusLine(line, ex);
    ex.hasLocation = false;
    ex.headersDone = false;
    ex.body.clear();
  } else if (line.empty()) {
    ex.headersDone = true;
  } else if (startsWithNoCase(line, "location:") && !trimBlanks(line.substr(9)).empty()) {
    ex.hasLocation = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<HttpClient::Exchange*>(user);
  const size_t n = size * count;
  if (ex.body.size() < ex.bodyLimit) {
    ex.body.append(data, std::min(n, ex.bodyLimit - ex.body.size()));
  }
  return n;
}

// A completed header block that libcurl does not go past: not interim, not a redirect
// that it follows.
bool isFinal(const HttpClient::Exchange& ex) {
  if (!ex.headersDone || ex.code < 200) return false;
  return !(ex.code >= 300 && ex.code < 400 && ex.hasLocation);
}

std::once_flag curlInitOnce;

}  // namespace

HttpClient::HttpClient() : HttpClient(std::string()) {}

HttpClient::HttpClient(std::string caFile) : caFile_(std::move(caFile)) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

Status HttpClient::preparePost(const std::string& url, const std::vector<std::string>& headers,
                               std::string_view body, SteadyTime deadline) {
  if (!handle_) handle_.reset(curl_easy_init());
  if (!handle_) return Error("curl_easy_init failed");
  CURL* h = handle_.get();

  curl_slist* list = nullptr;
  for (const std::string& line : headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    list = next;
  }
  headers_.reset(list);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl turns a POST into a GET on 301 and 302, so a reading would count as posted
  // although the new place never got it. 303 says the post was taken: its GET only reads
  // the answer.
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  // The Authorization header stays with the host it was written for.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // A proxy's CONNECT answer must not pass for the service's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 at least, whatever the system's OpenSSL configuration would allow: the token
  // travels in the request.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile_.empty()) {
    set(CURLOPT_CAINFO, caFile_.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_COPYPOSTFIELDS, body.data());
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &exchange_);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &exchange_);
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  deadline_ = deadline;
  return std::nullopt;
}

Result<HttpClient::Response> HttpClient::perform(std::size_t bodyLimit) {
  if (!handle_) return Error("curl_easy_init failed");
  CURL* h = handle_.get();
  exchange_ = Exchange{};
  exchange_.bodyLimit = bodyLimit;
  errorBuffer_[0] = '\0';

  // One limit over the whole exchange; a limit of 0 would mean none, so a deadline that
  // has passed fails here.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

  const CURLcode rc = curl_easy_perform(h);
  // The token does not stay in the handle longer than needed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  headers_.reset();

  if (rc != CURLE_OK && !isFinal(exchange_)) {
    return Error(errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                         : std::string(curl_easy_strerror(rc)));
  }
  Response response;
  response.code = exchange_.code;
  response.statusText = std::move(exchange_.statusText);
  if (response.code == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.code = static_cast<int>(code);
    response.statusText = statusTextFor(response.code, {});
  }
  response.body = std::move(exchange_.body);
  return response;
}

}  // namespace ferolt
