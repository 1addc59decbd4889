// A small reader for the cloud base URL. It follows RFC 3986 syntax with a few fixed
// readings that the cloud settings depend on (see parseUrl). Pure functions, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ferolt {

// One URL split into its parts. Texts are as written unless said otherwise.
struct ParsedUrl {
  std::string scheme;  // lower case; empty when the text has none
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  bool hasUserinfo = false;
  std::string userinfo;   // before the "@" of the authority
  std::string host;       // host and port, as written
  std::string hostName;   // the host without port (and without IPv6 brackets)
  std::string rawPath;    // the path as written, escapes included
  bool hasQuery = false;  // a "?" was present, even with nothing after it
  std::string rawQuery;
  std::string fragment;  // after the first "#"; a lone trailing "#" gives none

  // Scheme, "://", userinfo "@" when written, host, then the path in its escaped form:
  // as written when that is a valid escaped form, otherwise re-escaped.
  std::string hostAndPathUrl() const;
};

// Reads `text`:
// - the first "#" starts the fragment;
// - the scheme is the text before the first ":" when it starts with a letter and holds only
//   letters, digits, "+", "-" and "."; a text starting with ":" is refused;
// - everything after the first "?" before the fragment is the query (possibly empty);
// - a host exists only after "scheme://", up to the next "/";
// - without a scheme, a ":" in the first path segment is refused.
// Also refused: control characters before the fragment, bad "%" escapes, characters
// that may not stand in a host, and a port that is not decimal digits. The error quotes
// what it found, except in a text with an "@" after its "//": all between may be a
// password, so the error names the kind of fault only ("invalid port after host").
Result<ParsedUrl> parseUrl(std::string_view text);

// `url` as written, with the password of its user information, if any, shown as "***"
// ("https://user:***@host/"): for every place a URL is shown, never for a request. Read as
// parseUrl reads it (the authority follows "://" up to "/", "?" or "#"; the user
// information ends at its last "@", the password starts after its first ":"); a text
// without that shape is returned unchanged.
std::string maskUrlPassword(std::string_view url);

// The password of `url`'s user information, read as maskUrlPassword reads it, in the forms
// an echo may show: as written, then with its %XX escapes decoded when that differs. None
// without a password.
std::vector<std::string> urlPasswords(std::string_view url);

// `segment` with every byte that may not stand in one path segment written as %XX.
std::string escapePathSegment(std::string_view segment);

}  // namespace ferolt
