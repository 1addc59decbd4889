#include "cloud/http_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace ferolt {
namespace {

constexpr long kMaxRedirects = 10;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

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

// "NNN Reason" from a status line; the standard phrase when the line carries none.
void readStatusLine(std::string_view line, HttpClient::Exchange& ex) {
  ex.code = 0;
  ex.statusText.clear();
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view rest = line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return;
  if (rest.size() > 3 && rest[3] != ' ') return;
  const std::string_view digits = rest.substr(0, 3);
  ex.code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  std::string_view reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
  if (trimBlanks(reason).empty()) reason = standardReasonPhrase(ex.code);
  ex.statusText = std::string(digits);
  if (!reason.empty()) {
    ex.statusText += ' ';
    ex.statusText += reason;
  }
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

HttpClient::HttpClient() {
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
  // The Authorization header stays with the host it was written for.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // A proxy's CONNECT answer must not pass for the service's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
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
    response.statusText = std::to_string(code);
    if (std::string_view reason = standardReasonPhrase(response.code); !reason.empty()) {
      response.statusText += ' ';
      response.statusText += reason;
    }
  }
  response.body = std::move(exchange_.body);
  return response;
}

std::string_view standardReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace ferolt
