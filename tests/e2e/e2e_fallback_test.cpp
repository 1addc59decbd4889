// Without a display the window cannot be built: the real binary logs why, shows the
// fallback message box through a desktop dialog program (a fake zenity here), waits for
// it, and goes on in console mode. The dialog program never sees the write token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::waitUntil;
using ::testing::Contains;

const std::string kMessage =
    "Не удалось запустить графический интерфейс.\n"
    "Приложение продолжит работу в консольном режиме.\n\n"
    "Для выхода нажмите Ctrl+C в терминале.";

// Records its arguments (each ended by a NUL) and marks its start and end in the sensor's
// event log, so the order against the sensor's calls shows there; takes a moment, as a
// user would.
constexpr std::string_view kFakeZenity = R"(#!/bin/sh
echo dialog-start >> "$DIALOG_EVENTS"
for a in "$@"; do printf '%s\0' "$a"; done > "$DIALOG_ARGS"
sleep 0.3
echo dialog-end >> "$DIALOG_EVENTS"
exit 0
)";

std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1) {
    out.push_back(text.substr(begin, end - begin));
  }
  return out;
}

std::size_t indexOf(const std::vector<std::string>& items, std::string_view item) {
  return static_cast<std::size_t>(std::find(items.begin(), items.end(), item) - items.begin());
}

TEST(FallbackToConsole, GoesOnInConsoleModeBehindTheMessageBox) {
  useZone();
  for (const bool withDialog : {true, false}) {
    SCOPED_TRACE(withDialog ? "a dialog program on the PATH" : "no dialog program at all");
    TempDir dir;
    TempDir bin;
    SimFiles sim(dir);
    sim.sensorReportingEvery(50);
    const fs::path args = dir.file("dialog-args");
    if (withDialog) {
      ASSERT_TRUE(writeFile(bin.file("zenity"), kFakeZenity));
      fs::permissions(bin.file("zenity"), fs::perms::owner_all);
    }
    ProcessOptions options = monitor(sim, {"-period", "0.2", "-path", dir.file("logs").string()});
    options.unsetEnv.insert(options.unsetEnv.end(),
                            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    // The script needs sh, printf and sleep; with no dialog program the PATH has nothing.
    options.env.emplace_back(
        "PATH", withDialog ? bin.path().string() + ":/usr/bin:/bin" : bin.path().string());
    options.env.emplace_back("DIALOG_ARGS", args.string());
    options.env.emplace_back("DIALOG_EVENTS", sim.events.string());
    Process p = start(options);
    ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 2; }, kWait))
        << p.out() << p.err();
    ASSERT_TRUE(sim.announceReset());
    const ExitStatus status = p.wait(kWait);
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

    const std::vector<std::string> msgs = messages(p.out());
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "Период записи: 0.2 секунд");
    EXPECT_THAT(msgs[1],
                ::testing::StartsWith("Ошибка создания UI: не удалось инициализировать GUI: "));
    EXPECT_THAT(msgs[1], ::testing::EndsWith(", переключение в CLI режим"));
    EXPECT_EQ(msgs[2], "Найдено устройство по пути: /dev/hidraw0");
    EXPECT_GE(countOf(msgs, std::string(kReadingLine)), 2u);
    EXPECT_EQ(msgs.back(), kFinalLine);
    EXPECT_EQ(readFile(filesIn(dir.file("logs")).at(0)), p.out());
    sim.expectHandlesClosed();

    const std::vector<std::string> events = sim.eventLines();
    if (withDialog) {
      EXPECT_EQ(nulSeparated(readFile(args)),
                (std::vector<std::string>{"--warning", "--title=Монитор FEROLT-1",
                                          "--text=" + kMessage, "--no-markup"}));
      // The reading loop starts only once the box has been dismissed.
      ASSERT_THAT(events, Contains("dialog-end"));
      EXPECT_LT(indexOf(events, "dialog-end"), indexOf(events, "enumerate 0483 a26a 1"));
    } else {
      EXPECT_FALSE(fs::exists(args));
    }
  }
}

// Writes out the environment it was started with, entries ended by a NUL.
constexpr std::string_view kEnvironmentZenity = R"(#!/bin/sh
cat /proc/$$/environ > "$DIALOG_ENVIRON"
)";

TEST(FallbackToConsole, TheBoxProgramGetsOurEnvironmentWithoutTheWriteToken) {
  TempDir dir;
  TempDir bin;
  SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  ASSERT_TRUE(writeFile(bin.file("zenity"), kEnvironmentZenity));
  fs::permissions(bin.file("zenity"), fs::perms::owner_all);
  const fs::path environ = dir.file("dialog-environ");
  const std::string path = bin.path().string() + ":/usr/bin:/bin";

  ProcessOptions options = monitor(sim, {"-period", "0.2", "-path", dir.file("logs").string()});
  options.unsetEnv.insert(options.unsetEnv.end(), {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  const std::vector<std::pair<std::string, std::string>> passed = {
      {"PATH", path},
      // An X display nobody serves: the window cannot be built, and the box still gets it.
      {"DISPLAY", ":31999"},
      {"LANG", "ru_RU.UTF-8"},
      {"DIALOG_ENVIRON", environ.string()},
      {"FEROLT_CLOUD_URL", "http://127.0.0.1:9"},
  };
  options.env.insert(options.env.end(), passed.begin(), passed.end());
  // The token from the environment turns the upload on; posts have no time to start.
  options.env.emplace_back("FEROLT_CLOUD_TOKEN", kToken);
  options.env.emplace_back("FEROLT_CLOUD_PERIOD", "3600");
  Process p = start(options);
  awaitReadings(p);
  endConsoleRun(sim, p);

  const std::vector<std::string> msgs = messages(p.out());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_THAT(msgs[1], ::testing::StartsWith("Skivra запись включена: URL http://127.0.0.1:9,"));
  EXPECT_THAT(msgs[2], ::testing::StartsWith("Ошибка создания UI: "));

  ASSERT_TRUE(fs::exists(environ)) << "the box program did not run";
  const std::string text = readFile(environ);
  const std::vector<std::string> entries = nulSeparated(text);
  for (const auto& [name, value] : passed) EXPECT_THAT(entries, Contains(name + "=" + value));
  for (const std::string& entry : entries) {
    EXPECT_FALSE(entry.starts_with("FEROLT_CLOUD_TOKEN=")) << entry;
  }
  expectNoToken(text, "the box program's environment");
}

}  // namespace
}  // namespace ferolt::e2e
