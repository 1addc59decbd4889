// The baselines for the monitor's CPU time per report: a program that does nothing but
// find the sensor, open it and read its input reports with hid_read_timeout (the
// monitor's one-second timeout and 64-byte buffer), until a reset announcement (input
// report 4, command F0, F1 or FA). It links the real hidapi library, so the simulated
// sensor is preloaded under it exactly as under the monitor.
//
//   ferolt-bare-reader [SLEEPERS]
//
// With SLEEPERS, that many threads wait on Wakers of their own with the real clock and a
// deadline a second away, as the monitor's recorders wait for samples, and every report
// read wakes each of them; once woken, a sleeper goes straight back to its wait. Run
// beside the plain reader, the difference is what those wake-ups cost this machine, paid
// where the monitor pays them: on the thread that has just returned from the read.
#include <hidapi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "program_arguments.h"

namespace {

hid_device* openFirstSensor() {
  // The sensor may be added a little after the start: look again every 100 ms, up to 10 s.
  for (int attempt = 0; attempt < 100; ++attempt) {
    hid_device_info* list = hid_enumerate(0x0483, 0xA26A);
    hid_device* dev = list ? hid_open_path(list->path) : nullptr;
    hid_free_enumeration(list);
    if (dev) return dev;
    ::usleep(100'000);
  }
  return nullptr;
}

bool isResetAnnouncement(const unsigned char* report, int n) {
  return n >= 2 && report[0] == 4 && (report[1] == 0xF0 || report[1] == 0xF1 || report[1] == 0xFA);
}

// A thread that waits on its Waker as a recorder does, and does nothing when woken.
class Sleeper {
 public:
  Sleeper() : thread_([this] { run(); }) {}
  ~Sleeper() {
    stop_.store(true);
    waker.notify();
    thread_.join();
  }

  ferolt::Waker waker;

 private:
  void run() {
    ferolt::Clock& clock = ferolt::realClock();
    while (!stop_.load(std::memory_order_relaxed)) {
      (void)clock.waitUntil(waker, clock.steadyNow() + std::chrono::seconds(1));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: ferolt-bare-reader [SLEEPERS]\n", stderr);
    return 2;
  }
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  const std::int64_t sleeperCount = argc == 2 ? ferolt::bench::positiveArgument(argv, 1) : 0;
  for (std::int64_t i = 0; i < sleeperCount; ++i) sleepers.push_back(std::make_unique<Sleeper>());

  if (hid_init() != 0) {
    std::fputs("bare reader: hid_init failed\n", stderr);
    return 1;
  }
  hid_device* dev = openFirstSensor();
  if (!dev) {
    std::fputs("bare reader: no sensor\n", stderr);
    hid_exit();
    return 1;
  }
  unsigned char buffer[64];
  int status = 0;
  for (;;) {
    const int n = hid_read_timeout(dev, buffer, sizeof buffer, 1000);
    if (n < 0) {
      std::fputs("bare reader: read failed\n", stderr);
      status = 1;
      break;
    }
    if (isResetAnnouncement(buffer, n)) break;
    if (n > 0) {
      for (auto& sleeper : sleepers) sleeper->waker.notify();
    }
  }
  hid_close(dev);
  hid_exit();
  return status;
}
