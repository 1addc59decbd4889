// The JSON body of one cloud post and its exact text. Pure functions.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/sample.h"

namespace ferolt {

struct cloudStatePayload {
  int Type = 1;                    // "ty"
  double Temperature = 0;          // "v1", degrees Celsius
  std::optional<double> Humidity;  // "v2", percent; left out when absent
};

// Temperature always; humidity whenever the sample has one, also when it is 0.
cloudStatePayload cloudPayload(const SensorSample& sample);

// {"ty":1,"v1":23.45,"v2":41.2}: no white space, numbers in the shortest fixed form that
// reads back to the same double. Fails only for a number that is not finite.
Result<std::string> encodeCloudPayload(const cloudStatePayload& payload);

}  // namespace ferolt
