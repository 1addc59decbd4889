/*
 * Makes a unique directory with mkdtemp and removes it recursively when the object goes, with
 * removal errors ignored. The file helpers read and write whole files in binary mode, and a file
 * that cannot be read yields an empty string.
 */
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ferolt::support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the XXXXXX inside pattern's own buffer, so
  // pattern then holds the directory's real path.
  std::string pattern =
      (base && *base ? std::string(base) : std::string("/tmp")) + "/ferolt-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "cannot make a temporary directory from {}: {}\n", pattern,
               std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fileTail(const std::filesystem::path& path, std::size_t bytes) {
  std::string text = readFile(path);
  // A 1000-byte file with bytes = 600 gives "..." followed by its last 600 bytes.
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

bool writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush result reports whether the open and the write both succeeded.
  return static_cast<bool>(out.flush());
}

}  // namespace ferolt::support
