// The simulated sensor's state, shared by the hidapi functions, the control API, the
// periodic timer and the scenario runner. Internal to the library.
//
// One mutex guards everything here. `changed` wakes reads waiting for an item (a new
// item, an unplug, a close or a reset); `scheduleChanged` wakes the periodic timer.
// The state is made once and never destroyed, so detached threads may use it until the
// process ends.
#pragma once

#include <hidapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ferolt_sim.h"

namespace fsim::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// What hid_error gives: "Success" when no error is set, else a text or a null pointer.
class ErrorText {
 public:
  void clear() { state_ = Kind::None; }
  void set(const std::optional<std::wstring>& text);
  const wchar_t* get() const;

 private:
  enum class Kind { None, Text, Null };
  Kind state_ = Kind::None;
  std::wstring text_;
};

struct Failure {
  bool on = false;
  std::optional<std::wstring> text;
};

struct ReadItem {
  enum Kind { Report, Timeout, Error } kind = Report;
  Bytes bytes;
  std::optional<std::wstring> text;
};

struct Periodic {
  Bytes report;
  std::chrono::milliseconds interval{1};
  SteadyTime next;
};

struct Device {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool plugged = true;
  std::deque<ReadItem> queue;
  std::optional<Periodic> periodic;
  Bytes feature;
  Failure failOpen, failGet, failSend, failWrite;
  std::vector<FeatureExchange> exchanges;
  std::vector<Bytes> writes;
  DeviceCounters counters;
};

}  // namespace fsim::detail

// The opaque handle hidapi hands out. Handle objects are never freed (a graveyard), so
// a closed or forgotten handle stays distinguishable from every later one.
struct hid_device_ {
  int device = -1;            // index into State::devices
  bool open = true;           // cleared by hid_close and by reset
  bool disconnected = false;  // its device was unplugged while it was open
  fsim::detail::ErrorText error;
};

namespace fsim::detail {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable scheduleChanged;
  std::vector<Device> devices;
  Failure failInit;
  Counters counters;
  ErrorText globalError;
  std::vector<std::unique_ptr<hid_device_>> graveyard;  // every handle ever made
  std::unordered_set<const hid_device_*> handles;       // the same, for lookup
  std::unordered_set<const hid_device_info*> liveLists;
  bool timerStarted = false;
};

// The one state of the process.
State& state();

// Device `id`, or aborts: an unknown id is a mistake in the calling test.
Device& deviceOrAbort(State& s, int id, const char* operation);
[[noreturn]] void misuse(const std::string& what);

// Handle lookup, under the state's mutex: null unless `h` was made by hid_open_path.
hid_device_* knownHandle(State& s, const hid_device* h);

// Starts the periodic timer thread once; called under the state's mutex.
void ensureTimerStarted(State& s);

// Queues one report for reads and counts it. Under the state's mutex.
void pushReport(State& s, Device& d, const Bytes& report);

std::string countersLineLocked(const State& s);

}  // namespace fsim::detail
