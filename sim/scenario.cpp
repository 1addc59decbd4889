// Scenarios: a file of timed steps run on a thread of their own, single steps given by
// a test or read from the control FIFO, and the start-up from the environment when the
// library is preloaded under the real binary.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "ferolt_sim.h"
#include "scenario_step.h"
#include "sim_event_log.h"

namespace fsim {
namespace {

using detail::Step;

std::atomic<int> pendingSteps{0};

struct TimedStep {
  long long ms;
  Step step;
};

void reportStepError(const std::string& source, const std::string& error) {
  detail::logEvent("step-error " + source + ": " + error);
}

// Runs the steps due later at their times, counted from `origin`.
void runTimedSteps(std::chrono::steady_clock::time_point origin,
                   const std::vector<TimedStep>& steps) {
  for (const TimedStep& timed : steps) {
    std::this_thread::sleep_until(origin + std::chrono::milliseconds(timed.ms));
    if (auto error = detail::runStep(timed.step)) reportStepError(timed.step.source, *error);
    --pendingSteps;
  }
}

// Why `step` cannot come where it stands, given the devices `known` to exist by then, which
// it may add to.
std::optional<std::string> deviceProblem(const Step& step, std::set<std::string>& known) {
  const std::string& path = detail::stepPath(step);
  const bool exists = known.count(path) != 0 || findDevice(path) >= 0;
  if (detail::stepAddsDevice(step)) {
    if (exists) return "device " + path + " already added";
    known.insert(path);
  } else if (detail::stepNamesDevice(step) && !exists) {
    return "no device " + path + " added before";
  }
  return std::nullopt;
}

std::optional<std::string> parseScenario(std::istream& in, std::vector<TimedStep>& out) {
  std::set<std::string> known;  // devices that exist when their steps run
  std::string line;
  long long last = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    if (detail::isBlankOrComment(line)) continue;
    const std::string where = "line " + detail::decimal(number) + ": ";
    const std::string_view text = detail::trim(line);
    const std::size_t blank = text.find_first_of(" \t");
    const std::string_view time = text.substr(0, blank);
    long long ms = -1;
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), ms);
    if (ec != std::errc() || end != time.data() + time.size() || ms < 0) {
      return where + "expected a time in ms, then a step";
    }
    if (ms < last) return where + "times must not go back";
    last = ms;
    if (blank == std::string_view::npos) return where + "expected a step after the time";
    auto parsed = detail::parseStep(text.substr(blank));
    if (auto* error = std::get_if<std::string>(&parsed)) return where + *error;
    Step& step = std::get<Step>(parsed);
    if (auto problem = deviceProblem(step, known)) return where + *problem;
    out.push_back({ms, std::move(step)});
  }
  return std::nullopt;
}

void readControl(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (auto error = runScenarioLine(line)) {
        const std::string message = "ferolt-sim: control: " + *error + "\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
      }
    }
  }
}

[[noreturn]] void failStart(const std::string& what) {
  const std::string message = "ferolt-sim: " + what + "\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::_Exit(86);
}

// Whether this process links the real hidapi library, as the monitor does. Programs
// that wrap it (timeout, sh, xvfb-run) or that it starts do not, and pass the
// variables on untouched.
bool linksHidapi() {
  for (const char* name : {"libhidapi-hidraw.so.0", "libhidapi-libusb.so.0"}) {
    if (void* lib = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(lib);
      return true;
    }
  }
  return false;
}

// Preloaded under the real binary: set up from the environment before main() runs, in
// the first process that links hidapi. It removes the variables, so that a program it
// starts, which inherits LD_PRELOAD, does not run the scenario or read the FIFO again.
// A scenario or FIFO that cannot be used ends the process: the test that asked for it
// is wrong.
__attribute__((constructor)) void startFromEnvironment() {
  if (!linksHidapi()) return;
  auto take = [](const char* name) {
    // Before main, on the only thread there is.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    std::string text = value ? value : "";
    if (value) ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    return text;
  };
  const std::string log = take("FEROLT_SIM_LOG");
  const std::string scenario = take("FEROLT_SIM_SCENARIO");
  const std::string control = take("FEROLT_SIM_CONTROL");
  if (!log.empty()) {
    if (auto error = openEventLog(log)) failStart(*error);
  }
  if (!scenario.empty()) {
    if (auto error = loadScenario(scenario)) failStart("scenario " + scenario + ": " + *error);
  }
  if (!control.empty()) {
    if (auto error = startControl(control)) failStart(*error);
  }
}

}  // namespace

std::optional<std::string> runScenarioLine(const std::string& line) {
  if (detail::isBlankOrComment(line)) return std::nullopt;
  auto parsed = detail::parseStep(line);
  std::optional<std::string> error;
  if (auto* parseError = std::get_if<std::string>(&parsed)) {
    error = *parseError;
  } else {
    error = detail::runStep(std::get<Step>(parsed));
  }
  if (error) reportStepError(std::string(detail::trim(line)), *error);
  return error;
}

std::optional<std::string> loadScenario(const std::string& path) {
  const auto origin = std::chrono::steady_clock::now();
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::vector<TimedStep> steps;
  if (auto error = parseScenario(in, steps)) return error;

  std::size_t first = 0;
  for (; first < steps.size() && steps[first].ms == 0; ++first) {
    if (auto error = detail::runStep(steps[first].step)) {
      reportStepError(steps[first].step.source, *error);
    }
  }
  std::vector<TimedStep> later(std::make_move_iterator(steps.begin() + static_cast<long>(first)),
                               std::make_move_iterator(steps.end()));
  if (!later.empty()) {
    pendingSteps += static_cast<int>(later.size());
    std::thread(runTimedSteps, origin, std::move(later)).detach();
  }
  return std::nullopt;
}

int pendingScenarioSteps() {
  return pendingSteps.load();
}

std::optional<std::string> startControl(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
      return "cannot make control FIFO " + path + ": " + std::generic_category().message(errno);
    }
  } else if (!S_ISFIFO(info.st_mode)) {
    return "control " + path + " is not a FIFO";
  }
  // Read and write: the open does not wait for a writer, and the reader never sees an
  // end of file when a writer closes, so writers may come and go.
  const int fd = detail::aboveStandardStreams(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd < 0)
    return "cannot open control FIFO " + path + ": " + std::generic_category().message(errno);
  std::thread(readControl, fd).detach();
  return std::nullopt;
}

}  // namespace fsim
