#include "cloud/cloud_client.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/cloud_payload.h"
#include "cloud/cloud_response.h"
#include "cloud/cloud_settings.h"
#include "core/text.h"

namespace ferolt {
namespace {

// A service may echo what it was sent, the Authorization header among it, in its reason
// phrase or body; the error text, which goes to the log, never carries the token.
Status withoutToken(Status status, std::string_view token) {
  if (!status || token.empty() || status->text().find(token) == std::string::npos) return status;
  std::string text = status->text();
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "***");
  }
  return Error(std::move(text));
}

}  // namespace

CloudClient::CloudClient(std::string endpoint, std::string token,
                         std::unique_ptr<HttpClient> client)
    : endpoint(std::move(endpoint)), token(std::move(token)), client(std::move(client)) {}

Status CloudClient::PostSample(DeadlineContext deadline, SensorSample sample) {
  Result<std::string> body = encodeCloudPayload(cloudPayload(sample));
  if (!body) return Error::wrap("ошибка формирования cloud payload", body.error());

  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};
  if (Status s = client->preparePost(endpoint, headers, body.value(), deadline.deadline())) {
    return Error::wrap("ошибка создания cloud request", *s);
  }
  Result<HttpClient::Response> response = client->perform(kCloudErrorBodyLimit);
  if (!response) return Error::wrap("ошибка cloud request", response.error());

  const HttpClient::Response& r = response.value();
  return withoutToken(cloudResponseError(r.code, r.statusText, r.body), token);
}

Status CloudClient::PostSampleWithTimeout(SensorSample sample) {
  return PostSample(DeadlineContext::withTimeout(kCloudPostTimeout), std::move(sample));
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
