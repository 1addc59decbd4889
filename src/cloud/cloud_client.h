// CloudClient: posts one reading to the cloud state endpoint with the write token.
// Made once at start-up by NewCloudClient, then used only by the cloud recorder's thread,
// one post at a time (its HTTP client is not thread-safe). Never changed, never closed.
// The token goes only into the Authorization header: never into a log or an error text,
// not even where the service or libcurl echo it (see PostSample); nor does the password of
// the endpoint's user information.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_response.h"
#include "cloud/cloud_upload.h"
#include "cloud/deadline_context.h"
#include "cloud/http_client.h"
#include "core/error.h"
#include "core/sample.h"

namespace ferolt {

class CloudClient {
 public:
  CloudClient(std::string endpoint, std::string token, std::unique_ptr<HttpClient> client);

  // Posts the sample's JSON body; no error only for a status from 200 to 299. The whole
  // exchange ends when `deadline` passes.
  Status PostSample(DeadlineContext deadline, SensorSample sample);
  // PostSample under a deadline kCloudPostTimeout from now.
  Status PostSampleWithTimeout(SensorSample sample);

  const std::string& endpointUrl() const { return endpoint; }

 private:
  // PostSample before its error text is escaped and scrubbed.
  Status exchange(DeadlineContext deadline, SensorSample sample);

  std::string endpoint;
  std::string token;
  std::unique_ptr<HttpClient> client;
  // What no error text may show: the token and the forms of the endpoint's password.
  std::vector<std::string> secrets;
};

// Checks the device id, then the token, then the base URL (the first failure is returned
// unchanged), and makes the client. Nothing is logged.
Result<std::shared_ptr<CloudClient>> NewCloudClient(std::string_view baseUrl,
                                                    std::string_view deviceId,
                                                    std::string_view token);

}  // namespace ferolt
