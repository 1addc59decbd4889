// DeviceState: the one shared record of the open sensor.
//
// Threads: written by the reading loop (setDevice, clearDevice) and, after the loop has
// ended, by main's final clearDevice. `dev` and `found` live under `mutex`; the
// generation and the alive flag are atomics changed under `mutex` and read without it.
// The handle that getDevice lends is used without the lock: only the thread that clears
// the device ever uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/sensor_link.h"

namespace ferolt {

struct DeviceView {
  SensorHandle dev = nullptr;
  bool found = false;
};

class DeviceState {
 public:
  DeviceState() = default;
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  // Stores a newly opened handle (never null) and takes ownership of it.
  void setDevice(SensorHandle handle);
  // Closes and drops the handle, if any; the generation stays.
  void clearDevice();
  // Copies the handle (lent, not handed over) and the found flag.
  DeviceView getDevice() const;
  bool isAlive() const { return connectionAlive.load() == 1; }
  std::uint64_t getGeneration() const { return connectionGeneration.load(); }

 private:
  SensorHandle dev = nullptr;
  bool found = false;
  std::atomic<std::uint64_t> connectionGeneration{0};
  std::atomic<std::int32_t> connectionAlive{0};
  mutable std::mutex mutex;
};

}  // namespace ferolt
