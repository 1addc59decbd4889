#include "cloud/cloud_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cloud/cloud_payload.h"
#include "cloud/cloud_response.h"
#include "cloud/cloud_settings.h"
#include "cloud/cloud_url.h"
#include "cloud/token_scrub.h"

namespace ferolt {

CloudClient::CloudClient(std::string endpointUrl, std::string writeToken,
                         std::unique_ptr<HttpClient> httpClient)
    : endpoint(std::move(endpointUrl)),
      token(std::move(writeToken)),
      client(std::move(httpClient)),
      secrets(urlPasswords(endpoint)) {
  secrets.insert(secrets.begin(), token);
}

Status CloudClient::PostSample(DeadlineContext deadline, SensorSample sample) {
  // Every error text of a post leaves through here, whole: the reason phrase, the body
  // and libcurl's texts may all echo a secret, and may carry what would act on a terminal
  // or hide in it. Those are escaped first, then the secrets are looked for in what is
  // written. A response's error comes so already, its parts cut before they were joined;
  // looking at it again can only mask more.
  Status failure = exchange(deadline, sample);
  if (!failure) return std::nullopt;
  return Error(shownOutsideText(failure->text(), secrets));
}

Status CloudClient::exchange(DeadlineContext deadline, SensorSample sample) {
  Result<std::string> body = encodeCloudPayload(cloudPayload(sample));
  if (!body) return Error::wrap("ошибка формирования cloud payload", body.error());

  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};
  if (Status s = client->preparePost(endpoint, headers, body.value(), deadline.deadline())) {
    return Error::wrap("ошибка создания cloud request", *s);
  }
  // A secret that the body's limit cuts through is masked before the cut: the bytes read
  // past the limit show where it goes on. The reason phrase is kept whole until its cut.
  std::size_t longest = 0;
  for (const std::string& s : secrets) longest = std::max(longest, s.size());
  Result<HttpClient::Response> response = client->perform(kCloudErrorBodyLimit + longest);
  if (!response) return Error::wrap("ошибка cloud request", response.error());

  const HttpClient::Response& r = response.value();
  return cloudResponseError(r.code, r.statusText, r.body, secrets);
}

Status CloudClient::PostSampleWithTimeout(SensorSample sample) {
  return PostSample(DeadlineContext::withTimeout(kCloudPostTimeout), sample);
}

Result<std::shared_ptr<CloudClient>> NewCloudClient(std::string_view baseUrl,
                                                    std::string_view deviceId,
                                                    std::string_view token) {
  if (Status s = validateCloudDeviceID(deviceId)) return *s;
  if (Status s = validateCloudWriteToken(token)) return *s;
  Result<std::string> endpoint = cloudStateEndpoint(baseUrl, deviceId);
  if (!endpoint) return endpoint.error();
  return std::make_shared<CloudClient>(std::move(endpoint).value(), std::string(token),
                                       std::make_unique<HttpClient>());
}

}  // namespace ferolt
