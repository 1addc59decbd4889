#include "core/device_state.h"

namespace ferolt {

void DeviceState::setDevice(SensorHandle handle) {
  std::lock_guard lock(mutex);
  dev = handle;
  found = true;
  connectionGeneration.fetch_add(1);
  connectionAlive.store(1);
}

void DeviceState::clearDevice() {
  std::lock_guard lock(mutex);
  found = false;
  connectionAlive.store(0);
  // Closed under the lock, so a concurrent getDevice sees no sensor once it gets in.
  if (dev != nullptr) {
    closeSensor(dev);
    dev = nullptr;
  }
}

DeviceView DeviceState::getDevice() const {
  std::lock_guard lock(mutex);
  return {dev, found};
}

}  // namespace ferolt
