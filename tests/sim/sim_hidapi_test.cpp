// The hidapi functions of the simulated sensor answer as the control API says.
#include <gtest/gtest.h>
#include <hidapi.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ferolt_sim.h"
#include "sim/sim_test_support.h"

namespace {

using fsim::support::errorOf;
using fsim::support::listed;
using Bytes = fsim::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kVid = 0x0483;
constexpr std::uint16_t kPid = 0xA26A;

struct ReadResult {
  int count;
  Bytes bytes;
};

ReadResult readOnce(hid_device* dev, int timeoutMs, std::size_t length = 64) {
  Bytes buf(length, 0xEE);
  const int n = hid_read_timeout(dev, buf.data(), buf.size(), timeoutMs);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return {n, buf};
}

// A read timeout that no correct wait comes near, and a bound on a call that should not
// wait at all: only a read that waits out its whole timeout exceeds it, however busy the
// machine.
constexpr int kMinuteMs = 60'000;
constexpr auto kFarBelowAMinute = std::chrono::seconds(30);

// Runs `action` on a thread of its own as soon as the next read has begun: the read
// counts itself under the library's lock, so the action comes while that read waits, or
// after it returned if it did not wait.
std::thread onceReadBegins(std::function<void()> action) {
  const int before = fsim::counters().reads;
  return std::thread([before, action = std::move(action)] {
    const auto giveUp = Clock::now() + std::chrono::seconds(20);  // the read never began
    while (fsim::counters().reads == before && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    action();
  });
}

class SimHid : public ::testing::Test {
 protected:
  void SetUp() override { fsim::reset(); }
  void TearDown() override { fsim::reset(); }

  hid_device* open(const std::string& path) {
    hid_device* dev = hid_open_path(path.c_str());
    EXPECT_NE(dev, nullptr) << "open " << path;
    return dev;
  }
};

TEST_F(SimHid, EnumerationListsPluggedMatchingDevicesInOrderAdded) {
  fsim::addDevice("/dev/a");
  fsim::addDevice("/dev/mouse", 0x046D, 0xC52B);
  fsim::addDevice("/dev/b");
  fsim::addDevice("/dev/same-vendor", kVid, 0x1234);
  const int gone = fsim::addDevice("/dev/gone");
  fsim::unplug(gone);

  struct Case {
    std::uint16_t vid, pid;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {kVid, kPid, {"/dev/a", "/dev/b"}},
      {0, 0, {"/dev/a", "/dev/mouse", "/dev/b", "/dev/same-vendor"}},
      {kVid, 0, {"/dev/a", "/dev/b", "/dev/same-vendor"}},
      {0, 0xC52B, {"/dev/mouse"}},
      {0x1111, 0x2222, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(c.vid, c.pid), c.paths) << std::hex << c.vid << ":" << c.pid;
  }

  fsim::replug(gone);
  EXPECT_EQ(listed(kVid, kPid), (std::vector<std::string>{"/dev/a", "/dev/b", "/dev/gone"}));

  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.enumerations, 6);
  EXPECT_EQ(c.freedEnumerations, 6);  // the empty list's free (of null) counts too
  EXPECT_EQ(c.badCalls, 0);
}

TEST_F(SimHid, EnumerationEntryCarriesTheDeviceIds) {
  fsim::addDevice("/dev/hidraw3", 0x1209, 0xBEEF);
  hid_device_info* list = hid_enumerate(0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, "/dev/hidraw3");
  EXPECT_EQ(list->vendor_id, 0x1209);
  EXPECT_EQ(list->product_id, 0xBEEF);
  EXPECT_EQ(list->next, nullptr);
  hid_free_enumeration(list);

  hid_free_enumeration(list);  // a second free is caught, not done
  EXPECT_EQ(fsim::counters().badCalls, 1);
}

TEST_F(SimHid, OpenFailuresGiveTheLibraryErrorText) {
  const int refused = fsim::addDevice("/dev/refused");
  const int silent = fsim::addDevice("/dev/silent");
  const int unplugged = fsim::addDevice("/dev/unplugged");
  fsim::failOpen(refused, true, L"нет доступа");
  fsim::failOpen(silent, true, std::nullopt);
  fsim::unplug(unplugged);

  struct Case {
    const char* path;
    std::optional<std::wstring> error;
  };
  const Case cases[] = {
      {"/dev/refused", L"нет доступа"},
      {"/dev/silent", std::nullopt},
      {"/dev/unplugged", L"no such device"},
      {"/dev/never-added", L"no such device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hid_open_path(c.path), nullptr) << c.path;
    EXPECT_EQ(errorOf(nullptr), c.error) << c.path;
  }
  EXPECT_EQ(fsim::counters().opens, 0);

  fsim::failOpen(refused, false);
  hid_device* dev = open("/dev/refused");
  EXPECT_EQ(errorOf(nullptr), std::wstring(L"Success"));  // a success clears the error
  EXPECT_EQ(fsim::counters().opens, 1);
  hid_close(dev);
}

TEST_F(SimHid, InitFailsWithTextOrNullUntilCleared) {
  fsim::failInit(true, L"init broke");
  EXPECT_EQ(hid_init(), -1);
  EXPECT_EQ(errorOf(nullptr), std::wstring(L"init broke"));
  fsim::failInit(true, std::nullopt);
  EXPECT_EQ(hid_init(), -1);
  EXPECT_EQ(errorOf(nullptr), std::nullopt);
  fsim::failInit(false);
  EXPECT_EQ(hid_init(), 0);
  EXPECT_EQ(hid_init(), 0);  // a repeated init succeeds
  EXPECT_EQ(hid_exit(), 0);
  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.inits, 4);
  EXPECT_EQ(c.exits, 1);
}

TEST_F(SimHid, ReadsTakeQueuedItemsInOrder) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* dev = open("/dev/s");
  fsim::queueReport(id, {0x01, 0x29, 0x09, 0x10, 0x17});
  fsim::queueTimeout(id, 2);
  fsim::queueReadError(id, L"сбой чтения");
  fsim::queueReadError(id, std::nullopt);
  Bytes full(64);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i + 1);
  fsim::queueReport(id, full);
  fsim::queueReport(id, {0x03, 0x05, 0x31, 0x2E, 0x34});
  EXPECT_EQ(fsim::queuedReads(id), 7);

  ReadResult r = readOnce(dev, 1000);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.bytes, (Bytes{0x01, 0x29, 0x09, 0x10, 0x17}));
  const auto start = Clock::now();
  EXPECT_EQ(readOnce(dev, kMinuteMs).count, 0);
  EXPECT_EQ(readOnce(dev, kMinuteMs).count, 0);
  EXPECT_LT(Clock::now() - start, kFarBelowAMinute);  // queued timeouts do not wait

  EXPECT_EQ(readOnce(dev, 1000).count, -1);
  EXPECT_EQ(errorOf(dev), std::wstring(L"сбой чтения"));
  EXPECT_EQ(readOnce(dev, 1000).count, -1);
  EXPECT_EQ(errorOf(dev), std::nullopt);

  r = readOnce(dev, 1000);
  EXPECT_EQ(r.bytes, full);
  EXPECT_EQ(errorOf(dev), std::wstring(L"Success"));  // a good call clears the error
  r = readOnce(dev, 1000, 3);                         // a short buffer gets the start of the report
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.bytes, (Bytes{0x03, 0x05, 0x31}));

  EXPECT_EQ(fsim::queuedReads(id), 0);
  EXPECT_EQ(fsim::counters().reads, 7);
  const fsim::DeviceCounters dc = fsim::deviceCounters(id);
  EXPECT_EQ(dc.reportsGenerated, 3);
  EXPECT_EQ(dc.reportsDelivered, 3);
  hid_close(dev);
}

TEST_F(SimHid, EmptyQueueWaitsInRealTime) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* dev = open("/dev/s");

  // Timeout 0 does not wait: a report queued as soon as the read has begun is left for
  // the next read.
  std::thread queueAtRead = onceReadBegins([id] { fsim::queueReport(id, {0x01}); });
  EXPECT_EQ(readOnce(dev, 0).count, 0);
  queueAtRead.join();
  EXPECT_EQ(readOnce(dev, 0).bytes, Bytes{0x01});

  // A timeout is waited out in full; a wait much longer than asked is caught too.
  auto start = Clock::now();
  EXPECT_EQ(readOnce(dev, 150).count, 0);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, kFarBelowAMinute);

  // A report queued while a read waits ends the wait at once, not at its timeout.
  queueAtRead = onceReadBegins([id] { fsim::queueReport(id, {0x02}); });
  start = Clock::now();
  ReadResult r = readOnce(dev, kMinuteMs);
  EXPECT_LT(Clock::now() - start, kFarBelowAMinute);
  EXPECT_EQ(r.bytes, Bytes{0x02});
  queueAtRead.join();

  // Timeout -1 blocks until an item comes.
  queueAtRead = onceReadBegins([id] { fsim::queueReport(id, {0x04, 0x10}); });
  EXPECT_EQ(readOnce(dev, -1).bytes, (Bytes{0x04, 0x10}));
  queueAtRead.join();
  hid_close(dev);
}

TEST_F(SimHid, PeriodicReportsArriveOnTheirIntervalUntilStopped) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* dev = open("/dev/s");
  const Bytes report{0x01, 0x29, 0x09};
  const auto start = Clock::now();
  fsim::startPeriodicReports(id, report, 40);
  EXPECT_GE(fsim::queuedReads(id), 1);  // the first is there at once

  // Ten reports read, each read waiting at most a minute for the next one.
  int delivered = 0;
  while (delivered < 10) {
    ReadResult r = readOnce(dev, kMinuteMs);
    ASSERT_GT(r.count, 0) << "no report within a minute after " << delivered;
    EXPECT_EQ(r.bytes, report);
    ++delivered;
  }
  fsim::stopPeriodicReports(id);
  const auto ran = Clock::now() - start;

  // One report at 0 ms and one per 40 ms after: never more than the grid holds, however
  // late the timer (it catches up).
  const int generated = fsim::deviceCounters(id).reportsGenerated;
  EXPECT_LE(generated, static_cast<int>(ran / milliseconds(40)) + 1);
  EXPECT_GE(generated, delivered);
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_EQ(fsim::deviceCounters(id).reportsGenerated, generated);  // stopped

  while (readOnce(dev, 0).count > 0) ++delivered;
  EXPECT_EQ(delivered, generated);
  EXPECT_EQ(fsim::deviceCounters(id).reportsDelivered, delivered);
  hid_close(dev);
}

TEST_F(SimHid, FeatureReportRoundTripKeepsExactBytes) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* dev = open("/dev/s");
  const Bytes held{0x04, 0x10, 0x27, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  fsim::setFeatureReport(id, held);

  unsigned char buf[64] = {0x04};
  EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), 9);
  EXPECT_EQ(Bytes(buf, buf + 9), held);
  EXPECT_EQ(buf[9], 0);  // nothing written past the report

  unsigned char shortBuf[4] = {0x04};
  EXPECT_EQ(hid_get_feature_report(dev, shortBuf, sizeof shortBuf), 4);
  EXPECT_EQ(Bytes(shortBuf, shortBuf + 4), (Bytes{0x04, 0x10, 0x27, 0x00}));

  const Bytes sent{0x04, 0xF4, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(hid_send_feature_report(dev, sent.data(), sent.size()), 9);
  EXPECT_EQ(fsim::featureReport(id), sent);
  unsigned char again[64] = {0x04};
  EXPECT_EQ(hid_get_feature_report(dev, again, sizeof again), 9);
  EXPECT_EQ(Bytes(again, again + 9), sent);

  const Bytes shorter{0x04, 0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(hid_send_feature_report(dev, shorter.data(), shorter.size()), 5);
  EXPECT_EQ(fsim::featureReport(id), shorter);  // replaced whole, not overlaid

  const auto exchanges = fsim::featureExchanges(id);
  ASSERT_EQ(exchanges.size(), 5u);
  const fsim::FeatureExchange::Kind kinds[] = {
      fsim::FeatureExchange::Get, fsim::FeatureExchange::Get, fsim::FeatureExchange::Send,
      fsim::FeatureExchange::Get, fsim::FeatureExchange::Send};
  const Bytes bytes[] = {held, Bytes{0x04, 0x10, 0x27, 0x00}, sent, sent, shorter};
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(exchanges[i].kind, kinds[i]) << i;
    EXPECT_EQ(exchanges[i].bytes, bytes[i]) << i;
    EXPECT_TRUE(exchanges[i].ok) << i;
  }
  hid_close(dev);
}

TEST_F(SimHid, FailingGetSendAndWriteReturnMinusOneWithTheHandleText) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* dev = open("/dev/s");
  const Bytes before = fsim::featureReport(id);
  fsim::failGetFeature(id, true, L"get broke");
  fsim::failSendFeature(id, true, std::nullopt);
  fsim::failWrite(id, true, L"write broke");

  unsigned char buf[64] = {0x04};
  EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), -1);
  EXPECT_EQ(errorOf(dev), std::wstring(L"get broke"));
  const Bytes sent{0x04, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(hid_send_feature_report(dev, sent.data(), sent.size()), -1);
  EXPECT_EQ(errorOf(dev), std::nullopt);
  EXPECT_EQ(fsim::featureReport(id), before);  // a failed send changes nothing
  const Bytes boot{0x04, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(hid_write(dev, boot.data(), boot.size()), -1);
  EXPECT_EQ(errorOf(dev), std::wstring(L"write broke"));

  fsim::failWrite(id, false);
  EXPECT_EQ(hid_write(dev, boot.data(), boot.size()), 7);
  EXPECT_EQ(fsim::writes(id), (std::vector<Bytes>{boot, boot}));  // failed writes recorded too

  const auto exchanges = fsim::featureExchanges(id);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_FALSE(exchanges[0].ok);
  EXPECT_TRUE(exchanges[0].bytes.empty());
  EXPECT_FALSE(exchanges[1].ok);
  EXPECT_EQ(exchanges[1].bytes, sent);
  hid_close(dev);
}

TEST_F(SimHid, UnplugFailsEveryCallOnOpenHandlesAndReplugNeedsANewOpen) {
  const int id = fsim::addDevice("/dev/s");
  hid_device* old = open("/dev/s");

  // A read waiting on the empty queue is woken by the unplug and fails.
  std::thread unplugAtRead = onceReadBegins([id] { fsim::unplug(id); });
  const auto start = Clock::now();
  EXPECT_EQ(readOnce(old, kMinuteMs).count, -1);
  EXPECT_LT(Clock::now() - start, kFarBelowAMinute);
  unplugAtRead.join();
  EXPECT_EQ(errorOf(old), std::wstring(L"device disconnected"));

  unsigned char buf[64] = {0x04};
  EXPECT_EQ(hid_get_feature_report(old, buf, sizeof buf), -1);
  EXPECT_EQ(hid_send_feature_report(old, buf, 5), -1);
  EXPECT_EQ(hid_write(old, buf, 7), -1);
  EXPECT_EQ(errorOf(old), std::wstring(L"device disconnected"));
  EXPECT_TRUE(listed(kVid, kPid).empty());
  EXPECT_EQ(hid_open_path("/dev/s"), nullptr);

  fsim::replug(id);
  EXPECT_EQ(listed(kVid, kPid), std::vector<std::string>{"/dev/s"});
  EXPECT_EQ(readOnce(old, 0).count, -1);  // the old handle stays dead

  // Reports still waiting when the device goes are lost with it.
  fsim::queueReport(id, {0x02});
  fsim::unplug(id);
  EXPECT_EQ(fsim::queuedReads(id), 0);
  EXPECT_EQ(fsim::deviceCounters(id).reportsDropped, 1);
  fsim::replug(id);
  hid_device* fresh = open("/dev/s");
  fsim::queueReport(id, {0x01, 0x18, 0xFC});
  EXPECT_EQ(readOnce(fresh, 100).bytes, (Bytes{0x01, 0x18, 0xFC}));

  hid_close(old);  // closing a dead handle is a normal close
  hid_close(fresh);
  const fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 2);
  EXPECT_EQ(c.closes, 2);
  EXPECT_EQ(c.badCloses, 0);
}

TEST_F(SimHid, BadClosesAreCountedAndClosedHandlesStayDistinct) {
  fsim::addDevice("/dev/s");
  hid_device* first = open("/dev/s");
  hid_close(first);
  hid_device* second = open("/dev/s");
  EXPECT_NE(second, first);  // a new handle never takes a closed one's place

  hid_close(first);  // again
  int notAHandle = 0;
  hid_close(reinterpret_cast<hid_device*>(&notAHandle));
  hid_close(nullptr);

  fsim::Counters c = fsim::counters();
  EXPECT_EQ(c.opens, 2);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.badCloses, 3);
  EXPECT_EQ(c.openHandles, 1);

  unsigned char buf[64] = {0x04};
  EXPECT_EQ(hid_read_timeout(first, buf, sizeof buf, 0), -1);  // use after close
  EXPECT_EQ(hid_write(first, buf, 7), -1);
  EXPECT_EQ(fsim::counters().badCalls, 2);
  EXPECT_EQ(fsim::counters().reads, 0);  // a bad call is no read

  hid_close(second);
  c = fsim::counters();
  EXPECT_EQ(c.closes, 2);
  EXPECT_EQ(c.openHandles, 0);
}

}  // namespace
