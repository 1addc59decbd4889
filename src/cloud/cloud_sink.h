// The cloud sink: the Sample sink of the cloud recorder. Runs on that recorder's thread;
// each call posts once under the 10-second deadline and logs a failure. Nothing is kept,
// retried or queued.
#pragma once

#include <memory>

#include "cloud/cloud_client.h"
#include "core/sample.h"

namespace ferolt {

SampleSink makeCloudSink(std::shared_ptr<CloudClient> client);

}  // namespace ferolt
