/*
 * Starts one program under the simulated sensor in its own folder, workDir/plan.name. The event
 * and control FIFOs are opened there before the child is spawned. The child's options list
 * variables to unset and variables to set: the plan's own, the FIFO paths, and optional scenario
 * and display entries. The SimRun returned owns the child and both links. benchToken builds the
 * same fixed-format token on every call.
 */
#include "sim_run.h"

#include <fstream>
#include <system_error>

namespace ferolt::bench {

Result<std::unique_ptr<SimRun>> SimRun::start(const std::filesystem::path& workDir,
                                              const RunPlan& plan) {
  const std::filesystem::path dir = workDir / plan.name;
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so a name can be reused.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("cannot make " + dir.string() + ": " + ec.message());

  auto events = EventStream::open(dir / "events");
  if (!events) return events.error();
  auto control = ControlFifo::open(dir / "control");
  // On this early return the EventStream already opened is destroyed with its unique_ptr, which
  // stops its reader thread.
  if (!control) return control.error();

  support::ProcessOptions options;
  options.program = plan.program;
  options.args = plan.args;
  options.stdoutPath = dir / "stdout";
  options.stderrPath = dir / "stderr";
  options.workingDir = dir;
  options.unsetEnv = {
      "FEROLT_CLOUD_TOKEN",  "FEROLT_CLOUD_URL",   "FEROLT_CLOUD_DEVICE", "FEROLT_CLOUD_PERIOD",
      "FEROLT_SIM_SCENARIO", "FEROLT_SIM_CONTROL", "FEROLT_SIM_LOG",      "DISPLAY",
      "WAYLAND_DISPLAY",     "QT_QPA_PLATFORM"};
  options.env = plan.env;
  options.env.emplace_back("FEROLT_SIM_LOG", (dir / "events").string());
  options.env.emplace_back("FEROLT_SIM_CONTROL", (dir / "control").string());
  if (!plan.scenario.empty()) {
    const std::filesystem::path scenario = dir / "scenario";
    std::ofstream out(scenario, std::ios::trunc);
    out << plan.scenario;
    // The scenario is written and flushed before the child starts; a failed flush aborts the run.
    if (!out.flush()) return Error("cannot write " + scenario.string());
    options.env.emplace_back("FEROLT_SIM_SCENARIO", scenario.string());
  }
  if (!plan.display.empty()) options.env.emplace_back("DISPLAY", plan.display);

  auto child = support::Process::start(options);
  if (!child) return child.error();
  return std::unique_ptr<SimRun>(new SimRun(dir, std::move(child.value()),
                                            std::move(events.value()), std::move(control.value())));
}

std::string benchToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token = "skv1_";
  // Since 7 and 64 share no factor, the first 64 indices each hit a different alphabet character;
  // characters 64 to 85 repeat those of 0 to 21.
  for (int i = 0; i < 86; ++i) token.push_back(kAlphabet[(i * 7 + 3) % 64]);
  return token;
}

}  // namespace ferolt::bench
