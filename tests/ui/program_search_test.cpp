/*
 * Tests program lookup on PATH for POSIX and for Windows, and the check that a file is executable.
 * The search functions take a file test as a callback. Most cases therefore run against oneOf, a
 * fixed set of path strings. Only ExecutableFileTest builds real files in a temporary directory,
 * to exercise isExecutableFile and its use by findOnPosixPath. Expected results give the exact
 * string each candidate is built as, so they also fix how a directory and a name are joined.
 */
#include "ui/program_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace ferolt {
namespace {

namespace fs = std::filesystem;

// The set is moved into the lambda, so the FileTest owns it. A path counts as present only if its
// exact string is in the set, so zenity and ./zenity are different files.
FileTest oneOf(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.contains(path); };
}

struct PosixCase {
  const char* label;
  const char* path;
  std::set<std::string> files;
  std::optional<std::string> expected;
};

// Only entries starting with / are searched, left to right, and the first hit wins. An entry
// ending in / gets no second slash. Empty and relative entries are skipped even when a file of
// that relative name exists, and a PATH with no absolute entry gives no result.
TEST(PosixPathSearch, OnlyAbsoluteEntriesInOrder) {
  const PosixCase cases[] = {
      {"first match wins", "/a:/b", {"/a/zenity", "/b/zenity"}, "/a/zenity"},
      {"missing directory skipped", "/missing:/b", {"/b/zenity"}, "/b/zenity"},
      {"trailing slash", "/a/", {"/a/zenity"}, "/a/zenity"},
      {"empty entries are not the working directory",
       ":/b::",
       {"zenity", "./zenity", "/zenity", "/b/zenity"},
       "/b/zenity"},
      {"relative entries never count",
       ".:bin:./bin:../x",
       {"zenity", "./zenity", "bin/zenity", "./bin/zenity", "../x/zenity"},
       std::nullopt},
      {"empty PATH", "", {"zenity", "./zenity", "/zenity"}, std::nullopt},
      {"lone separator", ":", {"zenity", "./zenity", "/zenity"}, std::nullopt},
  };
  for (const PosixCase& c : cases) {
    EXPECT_EQ(findOnPosixPath("zenity", c.path, oneOf(c.files)), c.expected) << c.label;
  }
}

class ExecutableFileTest : public ::testing::Test {
 protected:
  // Makes the parent directories, writes a tiny shell script and sets the given mode.
  std::string file(const std::string& relative, mode_t mode) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    chmod(p.c_str(), mode);
    return p.string();
  }
  std::string directory(const std::string& relative) {
    fs::path p = root_ / relative;
    fs::create_directories(p);
    // Execute bits are set on the directory, so isExecutableFile must reject it by its type, not
    // by its mode.
    chmod(p.c_str(), 0755);
    return p.string();
  }

  support::TempDir dir_;
  const fs::path root_ = dir_.path();
};

// Symlinks are followed: a link to the executable passes, while a dangling link fails like a
// missing path.
TEST_F(ExecutableFileTest, AcceptsOnlyExecutableRegularFiles) {
  std::string executable = file("exe", 0755);
  std::string plain = file("plain", 0644);
  std::string dir = directory("dir");
  fs::create_symlink(executable, root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {executable, true},
      {plain, false},
      {dir, false},
      {(root_ / "link").string(), true},
      {(root_ / "dangling").string(), false},
      {(root_ / "missing").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.expected) << c.path;
}

// d1/zenity is a directory and d2/zenity lacks execute bits, so with isExecutableFile as the test
// the search moves on to d3.
TEST_F(ExecutableFileTest, SearchPassesOverDirectoriesAndNonExecutableFiles) {
  directory("d1/zenity");
  file("d2/zenity", 0644);
  std::string wanted = file("d3/zenity", 0755);
  std::string path =
      (root_ / "d1").string() + ":" + (root_ / "d2").string() + ":" + (root_ / "d3").string();
  EXPECT_EQ(findOnPosixPath("zenity", path, isExecutableFile), wanted);
}

struct WindowsCase {
  const char* label;
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  std::set<std::string> files;
  std::optional<std::string> expected;  // none: an error
};

// Directories form the outer loop and extensions the inner one. With PATHEXT unset, a default list
// is used in which .com comes before .exe and .cmd is reached. A set PATHEXT replaces that list,
// keeping its own order and case and skipping empty items.
TEST(WindowsPathSearch, DirectoriesThenExtensionsInOrder) {
  const std::string cwd = R"(C:\Work)";
  // Only absolute entries count: drive-relative C:rel and rooted \rooted entries are skipped, and
  // a quoted entry may hold ;. A result is refused when the working directory holds a file named
  // powershell, with any extension, that is not the file found. Listing the working directory on
  // PATH in another spelling is accepted, and the result keeps PATH's spelling.
  const WindowsCase cases[] = {
      {"default extensions, .com first",
       R"(C:\W)",
       std::nullopt,
       {R"(C:\W\powershell.exe)", R"(C:\W\powershell.com)"},
       R"(C:\W\powershell.com)"},
      {"default extensions reach .cmd",
       R"(C:\W)",
       std::nullopt,
       {R"(C:\W\powershell.cmd)"},
       R"(C:\W\powershell.cmd)"},
      {"PATHEXT order, empty items skipped",
       R"(C:\W)",
       ";.EXE;;.COM",
       {R"(C:\W\powershell.COM)", R"(C:\W\powershell.EXE)"},
       R"(C:\W\powershell.EXE)"},
      {"PATHEXT replaces the defaults",
       R"(C:\W)",
       ".exe",
       {R"(C:\W\powershell.com)"},
       std::nullopt},
      {"earlier directory beats earlier extension",
       R"(C:\A;C:\B)",
       std::nullopt,
       {R"(C:\A\powershell.exe)", R"(C:\B\powershell.com)"},
       R"(C:\A\powershell.exe)"},
      {"empty, relative, drive-relative and rooted entries skipped",
       R"(;.;bin;C:rel;\rooted;C:\B)",
       std::nullopt,
       {R"(powershell.exe)", R"(.\powershell.exe)", R"(bin\powershell.exe)",
        R"(C:rel\powershell.exe)", R"(\rooted\powershell.exe)", R"(C:\B\powershell.exe)"},
       R"(C:\B\powershell.exe)"},
      {"quoted entry may hold ';'",
       R"("C:\P;Q";C:\B)",
       std::nullopt,
       {R"(C:\P;Q\powershell.exe)", R"(C:\B\powershell.exe)"},
       R"(C:\P;Q\powershell.exe)"},
      {"trailing separator",
       R"(C:\W\)",
       std::nullopt,
       {R"(C:\W\powershell.exe)"},
       R"(C:\W\powershell.exe)"},
      {"forward slashes",
       "C:/W",
       std::nullopt,
       {R"(C:/W\powershell.exe)"},
       R"(C:/W\powershell.exe)"},
      {"UNC directory",
       R"(\\srv\share)",
       std::nullopt,
       {R"(\\srv\share\powershell.exe)"},
       R"(\\srv\share\powershell.exe)"},
      {"PATH not set", std::nullopt, std::nullopt, {R"(\powershell.exe)"}, std::nullopt},
      {"working directory alone is refused",
       R"(C:\B)",
       std::nullopt,
       {R"(C:\Work\powershell.exe)"},
       std::nullopt},
      {"working directory holds another file of that name",
       R"(C:\W)",
       std::nullopt,
       {R"(C:\Work\powershell.bat)", R"(C:\W\powershell.exe)"},
       std::nullopt},
      {"PATH names the working directory itself",
       R"(C:\B;c:/work\\)",
       std::nullopt,
       {R"(C:\Work\powershell.exe)", R"(c:/work\\powershell.exe)"},
       R"(c:/work\\powershell.exe)"},
  };
  for (const WindowsCase& c : cases) {
    // The middle argument groups PATH, PATHEXT and the working directory. nullopt for PATH or
    // PATHEXT stands for an unset variable.
    Result<std::string> found =
        findOnWindowsPath("powershell", {c.path, c.pathext, cwd}, oneOf(c.files));
    if (c.expected) {
      ASSERT_TRUE(found.ok()) << c.label << ": " << found.error().text();
      EXPECT_EQ(found.value(), *c.expected) << c.label;
    } else {
      EXPECT_FALSE(found.ok()) << c.label << ": " << found.value();
    }
  }
}

// The two failures have different texts. Nothing found on PATH gives the not-found message. A PATH
// match beside a same-named program in the working directory gives the mismatch message.
TEST(WindowsPathSearch, ErrorsTellMissingFromRefused) {
  Result<std::string> missing = findOnWindowsPath("powershell", {R"(C:\B)", {}, R"(C:\Work)"},
                                                  oneOf({R"(C:\Work\powershell.exe)"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "программа powershell не найдена в PATH");

  Result<std::string> refused =
      findOnWindowsPath("powershell", {R"(C:\B)", {}, R"(C:\Work)"},
                        oneOf({R"(C:\Work\powershell.exe)", R"(C:\B\powershell.exe)"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "программа powershell в рабочем каталоге не совпадает с найденной в PATH");
}

}  // namespace
}  // namespace ferolt
