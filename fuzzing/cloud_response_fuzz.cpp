// Any status line and body, as a service might send them: the status line reads as a
// code and "NNN Reason", and the error a response makes has one of its two forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud_response.h"
#include "fuzz_support.h"

using namespace ferolt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The status line, then the body after the first line feed.
  const std::size_t newline = input.find('\n');
  const std::string_view line = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const std::optional<StatusLine> status = parseStatusLine(line);
  if (!status) return 0;
  FUZZ_CHECK(status->code >= 0 && status->code <= 999, "code {}", status->code);
  FUZZ_CHECK(
      status->text.size() >= 3 && status->text.substr(0, 3) == fmt::format("{:03}", status->code),
      "status text starts with the code");

  const std::string_view kept = body.substr(0, kCloudErrorBodyLimit);
  const Status error = cloudResponseError(status->code, status->text, kept);
  const bool success = status->code >= 200 && status->code <= 299;
  FUZZ_CHECK(error.has_value() != success, "success exactly for 2xx");
  if (!error) return 0;
  const std::string prefix = "cloud вернул " + status->text;
  const std::string& text = error->text();
  FUZZ_CHECK(text.starts_with(prefix), "prefix and status text");
  if (kept.empty()) {
    FUZZ_CHECK(text == prefix, "no body, no colon");
  } else {
    FUZZ_CHECK(text.substr(prefix.size(), 2) == ": ", "a body adds a colon and a blank");
    FUZZ_CHECK(text.size() <= prefix.size() + 2 + kept.size(), "the body is trimmed, never grown");
  }
  return 0;
}
