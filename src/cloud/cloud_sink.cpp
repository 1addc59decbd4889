/*
 * Wraps a shared CloudClient in a sink that posts each sample under the fixed timeout and only
 * logs a failure.
 */
#include "cloud/cloud_sink.h"

#include <utility>

#include "core/logger.h"

namespace ferolt {

SampleSink makeCloudSink(std::shared_ptr<CloudClient> client) {
  return [client = std::move(client)](SensorSample sample) {
    // The error text is already escaped and scrubbed by PostSample, so it is logged as is.
    if (Status s = client->PostSampleWithTimeout(sample)) {
      logf("Ошибка записи в skivra: {}\n", s->text());
    }
  };
}

}  // namespace ferolt
