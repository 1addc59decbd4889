// The in-process control API: what tests and scenario steps do to the simulated sensor.
#include <chrono>
#include <mutex>

#include "ferolt_sim.h"
#include "sim_event_log.h"
#include "sim_state.h"

namespace fsim {

using detail::Device;
using detail::deviceOrAbort;
using detail::ReadItem;
using detail::State;
using detail::state;

namespace {

// Reports are limited to 1 to 64 bytes, the same limit hid_send_feature_report applies.
constexpr std::size_t kMaxReport = 64;

// Runs before the state is locked, so a bad report aborts the process with the operation's name
// before any device is touched.
void checkReport(const Bytes& report, const char* operation) {
  if (report.empty() || report.size() > kMaxReport) {
    detail::misuse(std::string(operation) + ": a report has 1 to 64 bytes, not " +
                   detail::decimal(static_cast<long long>(report.size())));
  }
}

// Holds the state mutex for the whole call to `f`, after an unknown id has aborted the process.
// Whatever `f` returns is passed through, which lets queries such as queuedReads return a copy
// taken under the lock.
template <class F>
auto withDevice(int id, const char* operation, F&& f) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return f(s, deviceOrAbort(s, id, operation));
}

void setFailure(detail::Failure& failure, bool fail, std::optional<std::wstring> text) {
  failure.on = fail;
  failure.text = std::move(text);
}

}  // namespace

// Every handle ever opened is marked closed, so a later hid_close counts as a bad close and a read
// still waiting stops with "device closed". Handles stay in the graveyard, so their pointers
// remain valid. Both condition variables are notified after the lock is released, to wake waiting
// reads and the timer.
void reset() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    for (auto& handle : s.graveyard) handle->open = false;
    s.devices.clear();
    s.failInit = {};
    s.counters = {};
    s.globalError.clear();
  }
  s.changed.notify_all();
  s.scheduleChanged.notify_all();
}

// The id is the device's index. Devices are only appended until reset clears them, so ids stay
// stable and a reset starts again at 0.
int addDevice(const std::string& path, std::uint16_t vendorId, std::uint16_t productId) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Device d;
  d.path = path;
  d.vendorId = vendorId;
  d.productId = productId;
  d.feature = {0x04, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
  s.devices.push_back(std::move(d));
  return static_cast<int>(s.devices.size()) - 1;
}

void unplug(int device) {
  std::string path;
  // The path is copied out so that the event can be logged after the mutex is released.
  withDevice(device, "unplug", [&](State& s, Device& d) {
    path = d.path;
    // A device that is already unplugged changes nothing, but the event is still logged.
    if (!d.plugged) return;
    d.plugged = false;
    for (const ReadItem& item : d.queue) {
      // Only queued reports count as dropped; queued timeouts and errors are discarded without
      // being counted.
      if (item.kind == ReadItem::Report) ++d.counters.reportsDropped;
    }
    d.queue.clear();
    // Only handles that are open on this device fail from now on. The notify wakes their waiting
    // reads, which then return "device disconnected".
    for (auto& handle : s.graveyard) {
      if (handle->open && handle->device == device) handle->disconnected = true;
    }
    s.changed.notify_all();
  });
  detail::logEvent("unplug " + path);
}

void replug(int device) {
  std::string path;
  // Only the device's plugged flag changes; handles marked disconnected stay so.
  withDevice(device, "replug", [&](State&, Device& d) {
    path = d.path;
    d.plugged = true;
  });
  detail::logEvent("replug " + path);
}

int findDevice(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    if (s.devices[i].path == path) return static_cast<int>(i);
  }
  return -1;
}

void failInit(bool fail, std::optional<std::wstring> text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  setFailure(s.failInit, fail, std::move(text));
}

void failOpen(int device, bool fail, std::optional<std::wstring> text) {
  withDevice(device, "failOpen",
             [&](State&, Device& d) { setFailure(d.failOpen, fail, std::move(text)); });
}

void queueReport(int device, const Bytes& report) {
  checkReport(report, "queueReport");
  withDevice(device, "queueReport", [&](State& s, Device& d) { detail::pushReport(s, d, report); });
}

// A count of 0 or less queues nothing, but waiting reads are still woken.
void queueTimeout(int device, int count) {
  withDevice(device, "queueTimeout", [&](State& s, Device& d) {
    for (int i = 0; i < count; ++i) d.queue.push_back(ReadItem{ReadItem::Timeout, {}, {}});
    s.changed.notify_all();
  });
}

void queueReadError(int device, std::optional<std::wstring> text) {
  withDevice(device, "queueReadError", [&](State& s, Device& d) {
    d.queue.push_back(ReadItem{ReadItem::Error, {}, std::move(text)});
    s.changed.notify_all();
  });
}

// The first report is queued at once, but only when the device is plugged. The next one is due at
// now plus the interval; with 250 ms the reports fall at about 250, 500, 750 ms and so on.
void startPeriodicReports(int device, const Bytes& report, int intervalMs) {
  checkReport(report, "startPeriodicReports");
  if (intervalMs < 1) detail::misuse("startPeriodicReports: the interval is at least 1 ms");
  withDevice(device, "startPeriodicReports", [&](State& s, Device& d) {
    const auto interval = std::chrono::milliseconds(intervalMs);
    const auto now = std::chrono::steady_clock::now();
    if (d.plugged) detail::pushReport(s, d, report);
    d.periodic = detail::Periodic{report, interval, now + interval};
    detail::ensureTimerStarted(s);
    s.scheduleChanged.notify_all();
  });
}

void stopPeriodicReports(int device) {
  withDevice(device, "stopPeriodicReports", [&](State& s, Device& d) {
    d.periodic.reset();
    s.scheduleChanged.notify_all();
  });
}

int queuedReads(int device) {
  return withDevice(device, "queuedReads",
                    [](State&, Device& d) { return static_cast<int>(d.queue.size()); });
}

void setFeatureReport(int device, const Bytes& report) {
  checkReport(report, "setFeatureReport");
  withDevice(device, "setFeatureReport", [&](State&, Device& d) { d.feature = report; });
}

Bytes featureReport(int device) {
  return withDevice(device, "featureReport", [](State&, Device& d) { return d.feature; });
}

void failGetFeature(int device, bool fail, std::optional<std::wstring> text) {
  withDevice(device, "failGetFeature",
             [&](State&, Device& d) { setFailure(d.failGet, fail, std::move(text)); });
}

void failSendFeature(int device, bool fail, std::optional<std::wstring> text) {
  withDevice(device, "failSendFeature",
             [&](State&, Device& d) { setFailure(d.failSend, fail, std::move(text)); });
}

void failWrite(int device, bool fail, std::optional<std::wstring> text) {
  withDevice(device, "failWrite",
             [&](State&, Device& d) { setFailure(d.failWrite, fail, std::move(text)); });
}

// Open handles are computed from the copy, not read from storage: 3 opens and 1 close give 2.
Counters counters() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Counters c = s.counters;
  c.openHandles = c.opens - c.closes;
  return c;
}

std::vector<FeatureExchange> featureExchanges(int device) {
  return withDevice(device, "featureExchanges", [](State&, Device& d) { return d.exchanges; });
}

std::vector<Bytes> writes(int device) {
  return withDevice(device, "writes", [](State&, Device& d) { return d.writes; });
}

DeviceCounters deviceCounters(int device) {
  return withDevice(device, "deviceCounters", [](State&, Device& d) { return d.counters; });
}

// countersLineLocked expects the mutex to be held, so it is called under the lock here.
std::string countersLine() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return detail::countersLineLocked(s);
}

}  // namespace fsim
