// Keeps the write token out of texts that go to the log: a service or libcurl may echo
// what they were sent (the Authorization header, a redirect target the service made of
// it), whole, cut short, or in pieces. Pure function, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferolt {

// Pieces of the token shorter than this are left alone: they give too little away, and
// the fixed prefix alone is public.
inline constexpr std::size_t kTokenPieceMin = 8;

// `text` with every run of characters covered by pieces of `token` at least
// kTokenPieceMin long replaced by "***". ASCII letter case is ignored, so a host name
// that was lower-cased on its way is caught too. A piece cut off at either end of `text`
// counts like any other. Pieces are looked for in what a terminal would show: characters
// that it does not show (see frontUnit), escape sequences and a character that a
// backspace takes back may split the token; the whole span is masked, with them.
//
// Only the first `keep` bytes of `text` are shown; the bytes after them are there so that a
// token the cut goes through is still recognised whole, however little of it is kept.
std::string scrubToken(std::string_view text, std::string_view token,
                       std::size_t keep = std::string_view::npos);

}  // namespace ferolt
