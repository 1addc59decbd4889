// The cloud upload as the rest of the program sees it, with no libcurl in sight. All of
// it lives in the cloud module, libferolt-cloud.so, whose one entry is NewCloudUpload; the
// executable loads it only when a write token is set (core/module.h), so a run without
// one never maps libcurl. A new operation is a pure virtual here, its body in
// cloud/cloud_upload.cpp, and its call.
//
// Threads and ownership: NewCloudUpload runs once on the main thread during start-up; the
// upload and its CloudClient are never destroyed (the cloud recorder posts through them
// until the process ends), and their code stays mapped, since a module is never unloaded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sample.h"

namespace ferolt {

// Bounds every post, and shown in the start-up warning about a shorter cloud period.
inline constexpr std::chrono::seconds kCloudPostTimeout{10};

inline constexpr std::string_view kCloudModuleFile = "libferolt-cloud.so";
inline constexpr const char* kCloudModuleEntry = "ferolt_new_cloud_upload";

class CloudUpload {
 public:
  virtual ~CloudUpload() = default;
  CloudUpload(const CloudUpload&) = delete;
  CloudUpload& operator=(const CloudUpload&) = delete;

  // The cloud sink around the CloudClient, for the cloud recorder.
  virtual SampleSink CloudSink() const = 0;
  // The base URL as the start-up line shows it: without its trailing "/", a password
  // masked.
  virtual std::string ShownUrl() const = 0;

 protected:
  CloudUpload() = default;
};

// Builds the CloudClient as NewCloudClient does: its checks, in its order, and its error
// texts unchanged; nothing is logged. The module's entry: exported under the plain name
// kCloudModuleEntry (C linkage would not fit its C++ result).
Result<std::unique_ptr<CloudUpload>> NewCloudUpload(
    std::string_view baseUrl, std::string_view deviceId,
    std::string_view token) __asm__("ferolt_new_cloud_upload");

}  // namespace ferolt
