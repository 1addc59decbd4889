// The baseline for the monitor's CPU time per report: a program that does nothing but
// find the sensor, open it and read its input reports with hid_read_timeout (the
// monitor's one-second timeout and 64-byte buffer), until a reset announcement (input
// report 4, command F0, F1 or FA). It links the real hidapi library, so the simulated
// sensor is preloaded under it exactly as under the monitor.
#include <hidapi.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

int main() {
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
  }
  hid_close(dev);
  hid_exit();
  return status;
}
