#include "cloud/cloud_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_test_support.h"
#include "support/capture_log.h"
#include "support/http_server.h"

namespace ferolt {
namespace {

using support::HttpServer;
using support::ScriptedReply;

TEST(CloudSink, LogsEachFailedPostOnceAndNothingForSuccess) {
  support::clearProxyEnvironment();
  auto server = HttpServer::start();
  ASSERT_TRUE(server) << server.error().text();
  const std::string token = support::validCloudToken();
  auto client = NewCloudClient(server.value()->url("/api"), "ferolt-1", token);
  ASSERT_TRUE(client) << client.error().text();
  const SampleSink sink = makeCloudSink(client.value());

  server.value()->enqueue(ScriptedReply::status(500, "Internal Server Error", "boom"));
  server.value()->enqueue(ScriptedReply::status(200, "OK"));
  support::CapturedLog log;
  SensorSample first;
  first.Temperature = 21.5;
  SensorSample second = first;
  second.Humidity = 40.25;
  second.HasHumidity = true;
  sink(first);
  sink(second);

  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "Ошибка записи в skivra: cloud вернул 500 Internal Server Error: boom"});
  // The message's own line feed ends the line; none is added.
  ASSERT_EQ(log.rawLines().size(), 1u);
  EXPECT_TRUE(log.rawLines()[0].ends_with("boom\n"));
  EXPECT_EQ(log.rawLines()[0].find(token.substr(5)), std::string::npos);
  // One post per call, the failed one not repeated; the reused handle sends each body whole.
  const auto requests = server.value()->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"ty":1,"v1":21.5})");
  EXPECT_EQ(requests[1].body, R"({"ty":1,"v1":21.5,"v2":40.25})");
}

}  // namespace
}  // namespace ferolt
