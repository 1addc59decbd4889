/*
 * Implements CloudUpload over a CloudClient. NewCloudUpload builds the client, returning its error
 * unchanged, and the hidden ClientUpload keeps it together with the raw base URL, handing out
 * sinks and the display URL.
 */
#include "cloud/cloud_upload.h"

#include <utility>

#include "cloud/cloud_client.h"
#include "cloud/cloud_sink.h"
#include "cloud/cloud_url.h"

namespace ferolt {
namespace {

class ClientUpload final : public CloudUpload {
 public:
  ClientUpload(std::shared_ptr<CloudClient> client, std::string_view baseUrl)
      : client_(std::move(client)), baseUrl_(baseUrl) {}

  // Each call makes a new sink, and every such sink shares the one client.
  SampleSink CloudSink() const override { return makeCloudSink(client_); }

  std::string ShownUrl() const override {
    std::string_view url = baseUrl_;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return maskUrlPassword(url);
  }

 private:
  std::shared_ptr<CloudClient> client_;
  std::string baseUrl_;
};

}  // namespace

Result<std::unique_ptr<CloudUpload>> NewCloudUpload(std::string_view baseUrl,
                                                    std::string_view deviceId,
                                                    std::string_view token) {
  Result<std::shared_ptr<CloudClient>> client = NewCloudClient(baseUrl, deviceId, token);
  if (!client) return client.error();
  // Converted to a base-class pointer explicitly so that the Result holds the type it declares.
  return std::unique_ptr<CloudUpload>(
      std::make_unique<ClientUpload>(std::move(client).value(), baseUrl));
}

}  // namespace ferolt
