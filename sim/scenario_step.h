// One scenario step: parsed from its text ("report /dev/hidraw0 01 29 09"), then run
// against the simulated state through the control API. The format is in scenario.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ferolt_sim.h"

namespace fsim::detail {

struct Command;

struct Step {
  const Command* command = nullptr;
  std::string path;
  std::uint16_t vendorId = 0x0483;
  std::uint16_t productId = 0xA26A;
  Bytes bytes;
  int number = 1;  // a periodic interval in ms, or a count of timeouts
  std::optional<std::wstring> text;
  std::string source;  // the step as written
};

// A step, or the text of what is wrong with it.
std::variant<Step, std::string> parseStep(std::string_view text);
// The device the step names (empty for fail-init, unfail-init, dump), and whether the
// step adds it.
const std::string& stepPath(const Step& step);
bool stepAddsDevice(const Step& step);
bool stepNamesDevice(const Step& step);
// Logs "step <source>" and runs the step, or returns what went wrong.
std::optional<std::string> runStep(const Step& step);

// Lines that hold no step: blank, or a comment starting with '#'.
bool isBlankOrComment(std::string_view line);
std::string_view trim(std::string_view text);

}  // namespace fsim::detail
