/*
 * Gathers the cloud client factory, the sink maker and the URL masker into one static table, which
 * the C-linkage entry point returns by address.
 */
#include "cloud/cloud_module.h"

#include "cloud/cloud_client.h"
#include "cloud/cloud_sink.h"
#include "cloud/cloud_url.h"

namespace ferolt {
namespace {

const CloudModule kCloudModule{
    .newCloudClient = NewCloudClient,
    .makeCloudSink = makeCloudSink,
    .maskUrlPassword = maskUrlPassword,
};

}  // namespace
}  // namespace ferolt

extern "C" const ferolt::CloudModule* ferolt_cloud_module() {
  return &ferolt::kCloudModule;
}
