/*
 * Reads the service's answer without any I/O. parseStatusLine splits a raw status line into a code
 * and a "NNN Reason" text through statusTextFor, which falls back to standardReasonPhrase.
 * cloudResponseError turns a non-2xx code, that status text and the body into one error, passing
 * each part through shownOutsideText with the secrets before joining them.
 */
#include "cloud/cloud_response.h"

#include <fmt/format.h>

#include "cloud/token_scrub.h"
#include "core/text.h"

namespace ferolt {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Only space and tab count as blanks here; other white space stays.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<StatusLine> parseStatusLine(std::string_view line) {
  // Whatever precedes the first blank is taken as the protocol version and is not checked; any
  // further blanks before the code are skipped.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The code must be exactly three digits followed by a blank or the end of the line, so "HTTP/1.1
  // 2000" and "HTTP/1.1 20x" give nothing.
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) {
    return std::nullopt;
  }
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  const int code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  // The reason starts right after the one blank that follows the code and is kept as is. In "404
  // Not Found", with two blanks, the reason is " Not Found", so the text becomes "404  Not Found".
  return StatusLine{code, statusTextFor(code, rest.size() > 3 ? rest.substr(4) : "")};
}

std::string statusTextFor(int code, std::string_view reason) {
  // A reason of only blanks or tabs counts as absent and is replaced by the standard phrase. An
  // unknown code has no phrase, so statusTextFor(299, "") gives just "299".
  if (trimBlanks(reason).empty()) reason = standardReasonPhrase(code);
  std::string text = fmt::format("{:03}", code);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

Status cloudResponseError(int code, std::string_view statusText, std::string_view body,
                          std::span<const std::string> secrets) {
  if (code >= 200 && code <= 299) return std::nullopt;
  // The status text is always cut at kCloudStatusTextLimit and escaped with the secrets masked,
  // whether or not a body follows.
  const std::string status = shownOutsideText(statusText, secrets, kCloudStatusTextLimit);
  // The form is chosen on the bytes read, before trimming: a blank body still gets ": ".
  if (body.empty()) return Error(fmt::format("cloud вернул {}", status));
  // Trimmed before it is escaped: white space that is hidden (a lone CR, U+2028) goes too.
  const std::string_view kept = trimSpaceView(body.substr(0, kCloudErrorBodyLimit));
  std::string shownBody;
  if (!kept.empty()) {
    // `kept` views into `body`, so this offset is where the trimmed text begins. Passing the body
    // from there to its end, with kept.size() as the limit, lets shownOutsideText mask a secret
    // that runs past the cut.
    const auto from = static_cast<std::size_t>(kept.data() - body.data());
    shownBody = shownOutsideText(body.substr(from), secrets, kept.size());
  }
  return Error(fmt::format("cloud вернул {}: {}", status, shownBody));
}

// The empty result for an unknown code makes statusTextFor show the bare digits.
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
