// A fresh directory for one test, removed with everything in it when the test ends,
// and small file helpers for the files tests hand to the processes they start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ferolt::support {

class TempDir {
 public:
  // Makes a new directory under $TMPDIR (or /tmp); a failure fails the test.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory (nothing is made).
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's contents; false on failure.
bool writeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace ferolt::support
