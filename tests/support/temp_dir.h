// A fresh directory for one test or benchmark run, removed with everything in it when
// the object goes, and small file helpers for the files handed to the processes started.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ferolt::support {

class TempDir {
 public:
  // Makes a new directory under $TMPDIR (or /tmp). Nothing can go on without it: a
  // failure ends the process with the reason on standard error.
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
// The end of the file (up to `bytes` of it, after "..."), for a failure's report.
std::string fileTail(const std::filesystem::path& path, std::size_t bytes = 600);
// Replaces the file's contents; false on failure.
bool writeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace ferolt::support
