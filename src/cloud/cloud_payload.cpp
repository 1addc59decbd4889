/*
 * Turns a sensor sample into the cloud post body. cloudPayload picks the fields, and
 * encodeCloudPayload writes them as compact JSON, refusing NaN and infinities, which JSON numbers
 * cannot express.
 */
#include "cloud/cloud_payload.h"

#include <fmt/format.h>

#include <cmath>

#include "core/text.h"

namespace ferolt {
namespace {

Result<std::string> jsonNumber(double v) {
  if (std::isnan(v)) return Error("unsupported value: NaN");
  if (std::isinf(v)) return Error(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  return formatShortest(v);
}

}  // namespace

cloudStatePayload cloudPayload(const SensorSample& sample) {
  cloudStatePayload p;
  p.Temperature = sample.Temperature;
  if (sample.HasHumidity) p.Humidity = sample.Humidity;
  return p;
}

Result<std::string> encodeCloudPayload(const cloudStatePayload& payload) {
  Result<std::string> v1 = jsonNumber(payload.Temperature);
  if (!v1) return v1.error();
  // The doubled braces are fmt's escape for a literal "{"; the closing brace is appended only
  // after the optional v2.
  std::string text = fmt::format("{{\"ty\":{},\"v1\":{}", payload.Type, v1.value());
  if (payload.Humidity) {
    Result<std::string> v2 = jsonNumber(*payload.Humidity);
    if (!v2) return v2.error();
    text += ",\"v2\":";
    text += v2.value();
  }
  text += '}';
  return text;
}

}  // namespace ferolt
