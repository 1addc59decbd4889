// Reading the service's answer: the status line, and the error a response makes.
// Pure functions, so that any status line and body can be tried on them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ferolt {

// Bytes of a failure response's body kept for the error text.
inline constexpr std::size_t kCloudErrorBodyLimit = 4096;

struct StatusLine {
  int code = 0;
  std::string text;  // "NNN Reason"
};

// Bytes of a status text kept for the error text: the code, the blank and at most 4096
// bytes of the reason phrase (a header line may run to about 100 KB).
inline constexpr std::size_t kCloudStatusTextLimit = 4 + 4096;

// "HTTP/1.1 404 Not Found" gives {404, "404 Not Found"}; a line without a reason phrase
// gets the standard phrase for its code. Nothing for a line that is no status line.
std::optional<StatusLine> parseStatusLine(std::string_view line);

// "NNN Reason" for a code, using `reason` unless it is blank.
std::string statusTextFor(int code, std::string_view reason);

// The standard reason phrase of a status code, or nothing for an unknown code.
std::string_view standardReasonPhrase(int code);

// None for a status from 200 to 299; else "cloud вернул %s" or, when body bytes were
// read, "cloud вернул %s: %s": the status text cut at kCloudStatusTextLimit bytes and the
// body at kCloudErrorBodyLimit, then trimmed, each shown as text from outside is
// (shownOutsideText: hidden characters escaped, `secrets` masked). The bytes past a cut
// are only read to recognise a secret that the cut goes through.
Status cloudResponseError(int code, std::string_view statusText, std::string_view body,
                          std::span<const std::string> secrets = {});

}  // namespace ferolt
