// The cloud module (libferolt-cloud.so): the cloud client and its sink, loaded only when
// the upload is on, so that a run without a write token never maps libcurl.
//
// Threads and ownership: as in cloud/cloud_client.h and cloud/cloud_sink.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sample.h"

namespace ferolt {

class CloudClient;

inline constexpr std::string_view kCloudModuleFile = "libferolt-cloud.so";
inline constexpr const char* kCloudModuleEntry = "ferolt_cloud_module";

struct CloudModule {
  // NewCloudClient
  Result<std::shared_ptr<CloudClient>> (*newCloudClient)(std::string_view baseUrl,
                                                         std::string_view deviceId,
                                                         std::string_view token);
  // makeCloudSink
  SampleSink (*makeCloudSink)(std::shared_ptr<CloudClient> client);
  // maskUrlPassword: a URL as it may be shown
  std::string (*maskUrlPassword)(std::string_view url);
};

}  // namespace ferolt

extern "C" const ferolt::CloudModule* ferolt_cloud_module();
