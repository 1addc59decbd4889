// One run of a program with the simulated sensor preloaded: the real monitor (by
// default) or a baseline, with its scenario, event stream and control FIFO, its files
// in a folder of its own, and an environment cleared of everything that would change
// what it does (cloud variables, display variables, the sensor's own variables).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sim_link.h"
#include "support/process.h"

namespace ferolt::bench {

struct RunPlan {
  std::string name;  // the run's folder under the driver's work folder
  std::string program = FEROLT_BINARY;
  std::vector<std::string> args;
  std::string scenario;  // scenario text; empty: none
  std::string display;   // X display for a window; empty: none
  std::vector<std::pair<std::string, std::string>> env;
};

class SimRun {
 public:
  static Result<std::unique_ptr<SimRun>> start(const std::filesystem::path& workDir,
                                               const RunPlan& plan);

  support::Process& child() { return child_; }
  EventStream& events() { return *events_; }
  Status control(std::string_view step) { return control_->send(step); }
  // The run's own folder (the monitor's -path goes here).
  const std::filesystem::path& dir() const { return dir_; }
  // The end of its standard error, for a failure's report.
  std::string errTail() const { return support::fileTail(dir_ / "stderr"); }

 private:
  SimRun(std::filesystem::path dir, support::Process child, std::unique_ptr<EventStream> events,
         std::unique_ptr<ControlFifo> control)
      : dir_(std::move(dir)),
        child_(std::move(child)),
        events_(std::move(events)),
        control_(std::move(control)) {}

  std::filesystem::path dir_;
  support::Process child_;
  std::unique_ptr<EventStream> events_;
  std::unique_ptr<ControlFifo> control_;
};

// A well-formed write token: "skv1_" and 86 base64url characters.
std::string benchToken();

}  // namespace ferolt::bench
