// The sensor link: every HID operation the system makes, each exactly one hidapi call,
// plus discovery (findAndOpenDevice, searchDevice) and the bootloader command.
//
// Only -1 (a null handle for opening) is a failure; its text is the HID error text,
// taken right after the failing call. A read that returns no bytes is the timeout
// outcome: count 0 and no error.
#pragma once

#include <hidapi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace ferolt {

class DeviceState;
class StopSignal;

// One open hidapi device. Closed exactly once, never used after.
using SensorHandle = hid_device*;

inline constexpr std::uint16_t kSensorVendorId = 0x0483;
inline constexpr std::uint16_t kSensorProductId = 0xA26A;

// A copy of one hidapi enumeration entry.
struct DeviceInfo {
  std::string path;  // hidapi's path bytes, without the terminating NUL
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::wstring serialNumber;
  std::uint16_t releaseNumber = 0;
  std::wstring manufacturer;
  std::wstring product;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  int interfaceNumber = 0;
};

// The HID error text of the last failure: of the handle, or of the library when null.
std::string hidErrorText(SensorHandle handle);

Status initLibrary();
Status shutdownLibrary();
// Copies each entry hidapi lists and hands it to `callback`; the list is freed afterwards.
void enumerateDevices(std::uint16_t vendorId, std::uint16_t productId,
                      const std::function<Status(const DeviceInfo&)>& callback);
Result<SensorHandle> openSensor(const std::string& path);
void closeSensor(SensorHandle handle);
Result<int> writeReport(SensorHandle handle, std::span<const std::uint8_t> report);
// Count 0 is the timeout outcome, not a failure.
Result<int> readReport(SensorHandle handle, std::span<std::uint8_t> buffer,
                       std::chrono::milliseconds timeout);
Result<int> getFeatureReport(SensorHandle handle, std::span<std::uint8_t> buffer);
Result<int> sendFeatureReport(SensorHandle handle, std::span<const std::uint8_t> report);

// One discovery attempt; on success the caller owns the handle.
Result<SensorHandle> findAndOpenDevice();
// Tries once a second until the sensor is open and stored in `state` (true) or the
// StopSignal fires (false). Logs the retry lines unless `quiet`.
bool searchDevice(DeviceState& state, StopSignal& stop, bool quiet, Clock& clock = realClock());
// Opens the sensor once and writes the 7-byte bootloader report.
Status sendBootloaderCommand();

}  // namespace ferolt
