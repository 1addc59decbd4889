#include "sim_state.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim_event_log.h"

namespace fsim::detail {

void ErrorText::set(const std::optional<std::wstring>& text) {
  if (text) {
    state_ = Kind::Text;
    text_ = *text;
  } else {
    state_ = Kind::Null;
    text_.clear();
  }
}

const wchar_t* ErrorText::get() const {
  switch (state_) {
    case Kind::None:
      return L"Success";
    case Kind::Null:
      return nullptr;
    case Kind::Text:
      break;
  }
  return text_.c_str();
}

State& state() {
  // Never destroyed: detached threads and late hidapi calls may use it during exit.
  static State* s = new State;
  return *s;
}

void misuse(const std::string& what) {
  std::fprintf(stderr, "ferolt-sim: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

Device& deviceOrAbort(State& s, int id, const char* operation) {
  if (id < 0 || static_cast<std::size_t>(id) >= s.devices.size()) {
    misuse(std::string(operation) + ": no device " + decimal(id));
  }
  return s.devices[static_cast<std::size_t>(id)];
}

hid_device_* knownHandle(State& s, const hid_device* h) {
  if (h == nullptr || s.handles.count(h) == 0) return nullptr;
  return const_cast<hid_device_*>(h);
}

namespace {

void queueReport(Device& d, const Bytes& report) {
  d.queue.push_back(ReadItem{ReadItem::Report, report, std::nullopt});
  ++d.counters.reportsGenerated;
}

}  // namespace

void pushReport(State& s, Device& d, const Bytes& report) {
  queueReport(d, report);
  s.changed.notify_all();
}

namespace {

// Queues the periodic reports that are due, on each device's fixed grid. An unplugged
// device generates nothing, but its grid moves on.
void runTimer() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    std::optional<SteadyTime> earliest;
    for (const Device& d : s.devices) {
      if (d.periodic && (!earliest || d.periodic->next < *earliest)) earliest = d.periodic->next;
    }
    if (!earliest) {
      s.scheduleChanged.wait(lock);
      continue;
    }
    if (s.scheduleChanged.wait_until(lock, *earliest) == std::cv_status::no_timeout) continue;
    const SteadyTime now = std::chrono::steady_clock::now();
    bool queued = false;
    for (Device& d : s.devices) {
      if (!d.periodic) continue;
      Periodic& p = *d.periodic;
      while (p.next <= now) {
        if (d.plugged) {
          queueReport(d, p.report);
          queued = true;
        }
        p.next += p.interval;
      }
    }
    if (queued) {
      // Told with the mutex let go, so that the woken read does not find it still held
      // and wait a second time: a read of a real sensor blocks once per report, and so
      // does one of this sensor, which a figure of the monitor's blocking counts on.
      lock.unlock();
      s.changed.notify_all();
      lock.lock();
    }
  }
}

}  // namespace

void ensureTimerStarted(State& s) {
  if (s.timerStarted) return;
  s.timerStarted = true;
  std::thread(runTimer).detach();
}

std::string countersLineLocked(const State& s) {
  const Counters& c = s.counters;
  std::string line = "counters";
  auto add = [&line](const std::string& key, int value) {
    line += ' ';
    line += key;
    line += '=';
    line += decimal(value);
  };
  add("inits", c.inits);
  add("exits", c.exits);
  add("enumerations", c.enumerations);
  add("freedEnumerations", c.freedEnumerations);
  add("opens", c.opens);
  add("closes", c.closes);
  add("badCloses", c.badCloses);
  add("openHandles", c.opens - c.closes);
  add("reads", c.reads);
  add("badCalls", c.badCalls);
  for (const Device& d : s.devices) {
    add(d.path + ":generated", d.counters.reportsGenerated);
    add(d.path + ":delivered", d.counters.reportsDelivered);
    add(d.path + ":dropped", d.counters.reportsDropped);
  }
  return line;
}

}  // namespace fsim::detail
