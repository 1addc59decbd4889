// The baselines for the monitor's CPU time per report: a program that does nothing but
// find the sensor, open it and read its input reports with hid_read_timeout (the
// monitor's one-second timeout and 64-byte buffer), until a reset announcement (input
// report 4, command F0, F1 or FA). It links the real hidapi library, so the simulated
// sensor is preloaded under it exactly as under the monitor.
//
//   ferolt-bare-reader [SLEEPERS]
//
// With SLEEPERS, that many threads wait, each on a condition variable and flag of its own
// with a deadline a second away on the steady clock, as the monitor's recorders wait for
// samples, and every report read wakes each of them; once woken, a sleeper goes straight
// back to its wait. Run beside the plain reader, the difference is what those wake-ups
// cost this machine, paid where the monitor pays them: on the thread that has just
// returned from the read. The wake-ups use the standard library alone, none of the
// monitor's code, so that a slower wake-up in the monitor cannot slow its baseline too.
#include <hidapi.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A thread that waits to be woken as a recorder does, and does nothing when woken. The
// wake-up is sticky (a flag under the lock), is set with the lock held and signalled
// after letting it go, as the monitor's recorders are woken.
class Sleeper {
 public:
  Sleeper() : thread_([this] { run(); }) {}
  ~Sleeper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    thread_.join();
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      cv_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1),
                     [this] { return woken_; });
      woken_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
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
      for (auto& sleeper : sleepers) sleeper->wake();
    }
  }
  hid_close(dev);
  hid_exit();
  return status;
}
