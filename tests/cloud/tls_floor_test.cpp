// The cloud client speaks TLS 1.2 at least, also where the system's OpenSSL configuration
// allows older versions. OpenSSL reads its configuration once per process, so this test
// has a program of its own and sets the configuration before anything uses OpenSSL.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/cloud_settings.h"
#include "cloud_test_support.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace ferolt {
namespace {

using namespace std::chrono_literals;

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// A plain libcurl POST with no floor of its own: shows what the configuration allows.
CURLcode postWithoutAFloor(const std::string& url, const std::string& caFile) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 5000L);
  return curl_easy_perform(h.get());
}

TEST(TlsFloor, OlderTlsThatTheConfigurationAllowsGetsNoPost) {
  support::TempDir dir;
  const std::string config = dir.file("openssl.cnf").string();
  ASSERT_TRUE(support::writeFile(config, support::kPermissiveOpenSslConfig));
  ASSERT_EQ(::setenv("OPENSSL_CONF", config.c_str(), 1), 0);
  support::clearProxyEnvironment();

  auto authority = support::TestAuthority::create(dir.path());
  ASSERT_TRUE(authority) << authority.error().text();
  auto identity = authority.value().issue({.name = "service"});
  ASSERT_TRUE(identity) << identity.error().text();
  auto server = support::HttpServer::startTls(identity.value(), "127.0.0.1", TLS1_1_VERSION);
  ASSERT_TRUE(server) << server.error().text();
  const std::string caFile = authority.value().certFile();

  // The configuration does let TLS 1.1 through: a client without a floor posts.
  ASSERT_EQ(postWithoutAFloor(server.value()->url("/probe"), caFile), CURLE_OK);
  ASSERT_EQ(server.value()->requests().size(), 1u);

  Result<std::string> endpoint = cloudStateEndpoint(server.value()->url("/api"), "ferolt-1");
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  CloudClient client(endpoint.value(), support::validCloudToken(),
                     std::make_unique<HttpClient>(caFile));
  SensorSample sample;
  sample.Temperature = 21.5;
  const Status got = client.PostSample(DeadlineContext::withTimeout(5s), sample);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text().starts_with("ошибка cloud request: ")) << got->text();
  EXPECT_THAT(got->text(), ::testing::HasSubstr("protocol version"));
  EXPECT_EQ(server.value()->requests().size(), 1u);
  EXPECT_GE(server.value()->connections(), 2u);  // refused in the handshake
}

}  // namespace
}  // namespace ferolt
