/*
 * Tests the dialog code in three parts. The first is the PowerShell command built for Windows and
 * its quoting. The second is which environment entries are kept from child processes. The third is
 * showSystemDialog on POSIX, run against fake zenity, kdialog and xmessage scripts put on PATH.
 * Each fake writes what it saw into a record directory, and the FakeDialogTest helpers read that
 * back: the program path, each argument, where the standard streams point, the environment and the
 * working directory. FakeDialogTest saves PATH and the working directory in SetUp and puts them
 * back in TearDown, so a test may change them freely.
 */
#include "ui/message_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/child_process.h"

namespace ferolt {
namespace {

namespace fs = std::filesystem;

// Texts shared by the dialog tests. The message holds line feeds, a blank line among them, so the
// command tests show that these travel unchanged inside one argument.
const std::string kTitle = "Монитор FEROLT-1";
const std::string kMessage =
    "Не удалось запустить графический интерфейс.\nПриложение продолжит работу в консольном "
    "режиме.\n\nДля выхода нажмите Ctrl+C в терминале.";

// The whole PowerShell line is spelled out. The message comes first as the text of
// MessageBox::Show, then the title, then the button and icon names, each in single quotes.
TEST(PowerShellDialog, FixedTextsGiveTheExactCommand) {
  const std::string script =
      "Add-Type -AssemblyName System.Windows.Forms;[System.Windows.Forms.MessageBox]::Show('"
      "Не удалось запустить графический интерфейс.\n"
      "Приложение продолжит работу в консольном режиме.\n"
      "\n"
      "Для выхода нажмите Ctrl+C в терминале.', 'Монитор FEROLT-1', 'OK', 'Warning')";
  DialogCommand command = powerShellDialogCommand(kTitle, kMessage);
  EXPECT_EQ(command.program, "powershell");
  // The program is the bare name powershell, and the script stays one argument after -Command, not
  // split at spaces or line feeds.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-Command", script}));

  // As the Windows command line hands it over: one quoted argument, line feeds inside.
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  // The expected line wraps the script in double quotes and leaves its text, line feeds included,
  // as it is, while powershell and -Command stay bare.
  EXPECT_EQ(windowsCommandLine(argv), "powershell -Command \"" + script + "\"");
}

// Inside a single-quoted PowerShell string a quote is written as two quotes, so only apostrophes
// change: ''x'' becomes eight quotes around x. Double quotes, backslashes, backticks, dollar
// signs, line feeds, tabs and shell operators pass through, and empty input gives empty output.
TEST(PowerShellDialog, ApostrophesAreDoubledAndNothingElseChanges) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"'", "''"},
      {"it's", "it''s"},
      {"''x''", "''''x''''"},
      {"\"q\" \\ `a` $x\n\t;&|", "\"q\" \\ `a` $x\n\t;&|"},
      {kMessage, kMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePowerShell(c.text), c.escaped) << c.text;
}

// Order and escaping are checked together. The message, with each of its three quotes doubled, is
// the first Show argument. 'O''Brien' follows as the second.
TEST(PowerShellDialog, EscapedMessageComesBeforeEscapedTitle) {
  DialogCommand command = powerShellDialogCommand("O'Brien", "it's\n'quoted'\n");
  // Asserted before args[1] is read, so a shorter vector ends the test instead of indexing past
  // its end.
  ASSERT_EQ(command.args.size(), 2u);
  EXPECT_EQ(command.args[1],
            "Add-Type -AssemblyName System.Windows.Forms;[System.Windows.Forms.MessageBox]::Show("
            "'it''s\n''quoted''\n', 'O''Brien', 'OK', 'Warning')");
}

// Runs showSystemDialog against fake dialog programs: small scripts that record how they
// were started and end as told. PATH, the working directory and the variables the tests set
// are restored afterwards.
class FakeDialogTest : public ::testing::Test {
 protected:
  // If PATH is unset, savedPath_ stays empty and TearDown unsets PATH again rather than setting it
  // to an empty value. root_/empty is a directory with no programs, used as a PATH entry that
  // finds nothing.
  void SetUp() override {
    if (const char* path = getenv("PATH")) savedPath_ = path;
    savedCwd_ = fs::current_path();
    fs::create_directories(root_ / "empty");
  }

  void TearDown() override {
    if (savedPath_) {
      setenv("PATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    // Each name a test may set is removed, whether or not the current test set it.
    for (const char* name : kSetByTests) unsetenv(name);
    fs::current_path(savedCwd_);
  }

  // An executable `dir`/`name` that records its $0, arguments, standard streams, environment
  // as it was started and working directory, sleeps `sleep` seconds, marks that it got to its end
  // and then runs `tail`.
  fs::path writeFake(const fs::path& dir, const std::string& name, const std::string& tail,
                     const char* sleep = "0") {
    fs::create_directories(dir);
    fs::path file = dir / name;
    // The script resets its own PATH so that mkdir, printf, readlink, cat, pwd and sleep still
    // resolve. Each argument goes to its own argN file through printf '%s', which keeps line feeds
    // and shell characters byte for byte. fd0 to fd2 hold readlink of /proc/$$/fd, and environ is
    // copied NUL-separated from /proc. The done file is written only after the sleep, so it exists
    // only if the script reached its end.
    std::ofstream(file) << "#!/bin/sh\n"
                        << "PATH=/usr/bin:/bin\n"  // the test's PATH holds only fakes
                        << "r='" << record_.string() << "'\n"
                        << "mkdir -p \"$r\"\n"
                        << "printf '%s' \"$0\" > \"$r/program\"\n"
                        << "n=0\n"
                        << "for a in \"$@\"; do n=$((n+1)); printf '%s' \"$a\" > \"$r/arg$n\"; "
                           "done\n"
                        << "printf '%s' \"$n\" > \"$r/argc\"\n"
                        << "for fd in 0 1 2; do l=$(readlink \"/proc/$$/fd/$fd\"); "
                           "printf '%s' \"$l\" > \"$r/fd$fd\"; done\n"
                        << "cat /proc/$$/environ > \"$r/environ\"\n"
                        << "pwd -P > \"$r/cwd\"\n"
                        << "sleep " << sleep << "\n"
                        << ": > \"$r/done\"\n"
                        << tail << "\n";
    // Mode 0755 lets both the PATH search and exec accept the script.
    chmod(file.c_str(), 0755);
    return file;
  }

  void usePath(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  // The first command a fake runs creates the record directory, so its existence means some fake
  // was started.
  bool started() const { return fs::exists(record_); }

  // A missing file reads as an empty string, since the stream yields nothing.
  std::string recorded(const std::string& name) const {
    std::ifstream in(record_ / name);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The recorded environment, entry by entry in its order.
  std::vector<std::string> recordedEnvironment() const {
    std::vector<std::string> entries;
    std::stringstream in(recorded("environ"));
    // Entries are split at NUL bytes, the separator in /proc environ, so values holding line feeds
    // or = stay whole.
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
  }

  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> args;
    // The count comes from argc, so an empty argument still appears, as an existing but empty
    // file.
    int count = std::stoi(recorded("argc"));
    for (int i = 1; i <= count; ++i) args.push_back(recorded("arg" + std::to_string(i)));
    return args;
  }

  // Every variable any test sets, so TearDown can remove them all. The neighbours of
  // FEROLT_CLOUD_TOKEN check that only that exact name is withheld.
  static constexpr const char* kSetByTests[] = {"FEROLT_CLOUD_TOKEN",  "FEROLT_CLOUD_TOKEN_",
                                                "XFEROLT_CLOUD_TOKEN", "ferolt_cloud_token",
                                                "FEROLT_CLOUD_URL",    "FEROLT_DIALOG_PROBE"};

  support::TempDir dir_;
  const fs::path root_ = dir_.path();
  // Members are built in declaration order, so dir_ already exists when root_ and record_ take its
  // path.
  const fs::path record_ = root_ / "record";
  std::optional<std::string> savedPath_;
  fs::path savedCwd_;
};

// This process's environment without the write token's entry, in its order.
std::vector<std::string> environmentWithoutToken() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The name is matched exactly and case-sensitively, followed by =, as on POSIX. The child's
    // environment must equal this list, order included.
    if (!std::string_view(*entry).starts_with("FEROLT_CLOUD_TOKEN=")) entries.emplace_back(*entry);
  }
  return entries;
}

// The flag says whether names compare ignoring case, as on Windows. An entry with no = is withheld
// when its whole text is the name. A longer, shorter or prefixed name is kept, and so is the name
// appearing only after =, and an empty entry.
TEST(ChildEnvironment, OnlyTheTokensVariableIsWithheld) {
  const struct {
    std::string_view entry;
    bool ignoreCase;
    bool withheld;
  } cases[] = {
      {"FEROLT_CLOUD_TOKEN=skv1_abc", false, true},
      {"FEROLT_CLOUD_TOKEN=", false, true},
      {"FEROLT_CLOUD_TOKEN=a=b", false, true},
      {"FEROLT_CLOUD_TOKEN", false, true},
      {"ferolt_cloud_token=skv1_abc", false, false},  // another variable on POSIX
      {"ferolt_cloud_token=skv1_abc", true, true},    // the same one on Windows
      {"Ferolt_Cloud_Token=x", true, true},
      {"FEROLT_CLOUD_TOKEN_=x", true, false},
      {"XFEROLT_CLOUD_TOKEN=x", true, false},
      {"FEROLT_CLOUD_TOKE=x", true, false},
      {"FEROLT_CLOUD_URL=https://h", true, false},
      {"=C:=C:\\FEROLT_CLOUD_TOKEN", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWithheldFromChildren(c.entry, c.ignoreCase), c.withheld)
        << c.entry << (c.ignoreCase ? " ignoring case" : "");
  }
}

TEST_F(FakeDialogTest, StartsTheProgramWithExactArgumentsNullStreamsAndOurEnvironment) {
  // Texts a shell would take apart; each must arrive as one argument, unchanged.
  const std::string title = "It's \"$HOME\" `id`";
  const std::string message = "Строка 1\n\n-x <b>&amp;</b> ; | $(id) \\ *";
  const struct {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"zenity", {"--warning", "--title=" + title, "--text=" + message, "--no-markup"}},
      {"kdialog", {"--title", title, "--sorry", message}},
      {"xmessage",
       {"-center", "-xrm", "*international: true", "-title", title, "-buttons", "OK:0", "-default",
        "OK", message}},
  };
  fs::path work = root_ / "work";
  fs::create_directories(work);
  fs::current_path(work);
  // Everything but the write token passes, neighbouring names included.
  setenv("FEROLT_CLOUD_TOKEN", "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi", 1);
  setenv("FEROLT_CLOUD_TOKEN_", "kept", 1);
  setenv("XFEROLT_CLOUD_TOKEN", "kept", 1);
  setenv("ferolt_cloud_token", "kept", 1);
  setenv("FEROLT_CLOUD_URL", "https://h", 1);
  setenv("FEROLT_DIALOG_PROBE", "Проба = \"значение\"\nвторая строка", 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The record is cleared for each case, so each case's files come from its own run.
    fs::remove_all(record_);
    fs::path dir = root_ / ("only-" + c.program);
    fs::path fake = writeFake(dir, c.program, "exit 0");
    // A missing directory comes first on PATH, so the search must pass over it, and the only fake
    // found is the program under test.
    usePath((root_ / "missing").string() + ":" + dir.string());

    // A value here means an error, so no value means the fake's exit 0 counted as success.
    EXPECT_FALSE(showSystemDialog(title, message).has_value());
    ASSERT_TRUE(started());
    EXPECT_EQ(recorded("program"), fake.string());
    EXPECT_EQ(recordedArgs(), c.args);
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(recorded(fd), "/dev/null") << fd;
    const std::vector<std::string> environment = recordedEnvironment();
    // The child's environment matches this process's in content and order, with only
    // FEROLT_CLOUD_TOKEN left out.
    EXPECT_EQ(environment, environmentWithoutToken());
    EXPECT_EQ(recorded("environ").find("skv1_"), std::string::npos);
    // pwd -P prints the resolved path and a line feed, hence canonical and the trailing line feed.
    // The child runs in the caller's working directory.
    EXPECT_EQ(recorded("cwd"), fs::canonical(work).string() + "\n");
  }
}

TEST_F(FakeDialogTest, ReturnsOnlyAfterTheProgramHasEnded) {
  writeFake(root_ / "bin", "zenity", "exit 0", "0.3");
  usePath((root_ / "bin").string());
  EXPECT_FALSE(showSystemDialog(kTitle, kMessage).has_value());
  // The fake sleeps 0.3 s before writing done, so done existing right after the call shows that
  // showSystemDialog waited for the child to end.
  EXPECT_TRUE(fs::exists(record_ / "done"));
}

// A non-zero exit code and death by a signal both become errors that carry the number. kill -KILL
// $$ makes the shell kill itself, giving signal 9. writeFake truncates and rewrites the same
// kdialog, so each case runs its own tail.
TEST_F(FakeDialogTest, UnsuccessfulEndIsAnError) {
  const struct {
    const char* tail;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "диалог завершился с кодом 3"},
      {"exit 255", "диалог завершился с кодом 255"},
      {"kill -KILL $$", "диалог завершён сигналом 9"},
  };
  usePath((root_ / "bin").string());
  for (const auto& c : cases) {
    writeFake(root_ / "bin", "kdialog", c.tail);
    Status status = showSystemDialog(kTitle, kMessage);
    // Whether there is an error is checked first. The text is compared only when both sides have
    // one.
    ASSERT_EQ(status.has_value(), c.error.has_value()) << c.tail;
    if (status) {
      EXPECT_EQ(status->text(), *c.error);
    }
  }
}

TEST_F(FakeDialogTest, ProgramThatCannotBeStartedIsAnError) {
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "zenity") << "not a program\n";  // executable bit, but no format exec knows
  chmod((bin / "zenity").c_str(), 0755);
  usePath(bin.string());

  Status status = showSystemDialog(kTitle, kMessage);
  ASSERT_TRUE(status.has_value());
  // rfind at position 0 tests for a prefix: the full path found on PATH, then a colon and a space,
  // with the reason after it left open.
  EXPECT_EQ(status->text().rfind("не удалось запустить " + (bin / "zenity").string() + ": ", 0), 0u)
      << status->text();
}

// Preference goes by program first and by PATH order second. A zenity in a later directory beats
// kdialog and xmessage in an earlier one. Only between two copies of the same program does the
// earlier directory win.
TEST_F(FakeDialogTest, PrefersZenityThenKdialogThenXmessageWhereverTheyStand) {
  const struct {
    std::vector<std::string> early;
    std::vector<std::string> late;
    std::string expected;
  } cases[] = {
      {{"xmessage", "kdialog"}, {"zenity"}, "late/zenity"},
      {{"xmessage"}, {"kdialog"}, "late/kdialog"},
      {{"xmessage"}, {"xmessage"}, "early/xmessage"},
  };
  usePath((root_ / "early").string() + ":" + (root_ / "late").string());
  for (const auto& c : cases) {
    // Both directories are rebuilt, so no fake from the previous case remains.
    fs::remove_all(root_ / "early");
    fs::remove_all(root_ / "late");
    fs::remove_all(record_);
    fs::create_directories(root_ / "early");
    for (const std::string& name : c.early) writeFake(root_ / "early", name, "exit 0");
    for (const std::string& name : c.late) writeFake(root_ / "late", name, "exit 0");

    EXPECT_FALSE(showSystemDialog(kTitle, kMessage).has_value()) << c.expected;
    EXPECT_EQ(recorded("program"), (root_ / c.expected).string());
  }
}

TEST_F(FakeDialogTest, NothingFoundIsAnErrorAndNothingRuns) {
  // The working directory holds every program, reachable only through an implicit or relative
  // PATH entry.
  fs::path work = root_ / "work";
  for (const char* name : {"zenity", "kdialog", "xmessage"}) {
    writeFake(work, name, "exit 0");
    writeFake(work / "bin", name, "exit 0");
  }
  fs::current_path(work);

  // Unset, empty, a lone separator, relative entries, empty entries and a directory with no
  // programs: none of these gives an absolute directory holding a fake. Each must give the
  // not-found error and start nothing.
  const std::optional<std::string> paths[] = {
      std::nullopt, "", ":", ".", "bin", "./bin", "::bin:", (root_ / "empty").string(),
  };
  for (const auto& path : paths) {
    if (path) {
      usePath(*path);
    } else {
      unsetenv("PATH");
    }
    Status status = showSystemDialog(kTitle, kMessage);
    ASSERT_TRUE(status.has_value()) << path.value_or("(unset)");
    EXPECT_EQ(status->text(), "программа диалога не найдена в PATH");
    EXPECT_FALSE(started()) << path.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ferolt
