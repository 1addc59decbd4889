/*
 * Wraps hidapi for the monitor. Each wrapper makes one hidapi call and turns a -1 or null result
 * into an Error carrying hidapi's error text, converted from wide characters to UTF-8.
 * findAndOpenDevice builds on them: it initialises the library, collects the matching entries into
 * a vector through enumerateDevices, and opens the first one's path. searchDevice repeats that
 * once a second until it succeeds or the stop signal fires, then stores the handle in DeviceState.
 * sendBootloaderCommand opens the device, writes one report and closes it.
 */
#include "core/sensor_link.h"

#include <cwchar>
#include <type_traits>
#include <vector>

#include "core/device_state.h"
#include "core/logger.h"
#include "core/stop_signal.h"

namespace ferolt {
namespace {

// Encodes each wide character as one to four UTF-8 bytes, chosen by its size. For example, U+00E9
// (233) takes the two-byte branch: 0xC0|(233>>6) = 0xC3 and 0x80|(233&0x3F) = 0xA9.
std::string toUtf8(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    // wchar_t is a signed 32-bit type here; a negative one is no code point either.
    auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*text));
    // Values past U+10FFFF and surrogates cannot be carried by UTF-8, so they become U+FFFD and
    // then take the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A null field becomes an empty string.
std::wstring copyWide(const wchar_t* text) {
  return text ? std::wstring(text) : std::wstring();
}

Error hidError(SensorHandle handle) {
  return Error(hidErrorText(handle));
}

// Maps hidapi's count convention: -1 becomes the handle's error, and any other value, 0 included,
// passes through as a count.
Result<int> countOrError(SensorHandle handle, int result) {
  if (result == -1) return hidError(handle);
  return result;
}

}  // namespace

std::string hidErrorText(SensorHandle handle) {
  const wchar_t* text = hid_error(handle);
  // No text at all, whether a null pointer or an empty one.
  if (text == nullptr || *text == L'\0') return "unspecified error";
  return toUtf8(text);
}

Status initLibrary() {
  if (hid_init() == -1) return hidError(nullptr);
  return std::nullopt;
}

Status shutdownLibrary() {
  if (hid_exit() == -1) return hidError(nullptr);
  return std::nullopt;
}

void enumerateDevices(std::uint16_t vendorId, std::uint16_t productId,
                      const std::function<Status(const DeviceInfo&)>& callback) {
  // hid_enumerate returns a linked list, which is null when nothing matches, and then the loop is
  // skipped. Each entry is copied before the list is freed, so callbacks never hold pointers into
  // it.
  hid_device_info* list = hid_enumerate(vendorId, productId);
  for (hid_device_info* e = list; e != nullptr; e = e->next) {
    DeviceInfo info;
    info.path = e->path ? e->path : "";
    info.vendorId = e->vendor_id;
    info.productId = e->product_id;
    info.serialNumber = copyWide(e->serial_number);
    info.releaseNumber = e->release_number;
    info.manufacturer = copyWide(e->manufacturer_string);
    info.product = copyWide(e->product_string);
    info.usagePage = e->usage_page;
    info.usage = e->usage;
    info.interfaceNumber = e->interface_number;
    (void)callback(info);  // the walk never stops early
  }
  hid_free_enumeration(list);
}

Result<SensorHandle> openSensor(const std::string& path) {
  hid_device* handle = hid_open_path(path.c_str());
  if (handle == nullptr) return hidError(nullptr);
  return handle;
}

void closeSensor(SensorHandle handle) {
  hid_close(handle);
}

Result<int> writeReport(SensorHandle handle, std::span<const std::uint8_t> report) {
  return countOrError(handle, hid_write(handle, report.data(), report.size()));
}

Result<int> readReport(SensorHandle handle, std::span<std::uint8_t> buffer,
                       std::chrono::milliseconds timeout) {
  // The timeout is narrowed to hidapi's int milliseconds.
  const auto ms = static_cast<int>(timeout.count());
  return countOrError(handle, hid_read_timeout(handle, buffer.data(), buffer.size(), ms));
}

Result<int> getFeatureReport(SensorHandle handle, std::span<std::uint8_t> buffer) {
  return countOrError(handle, hid_get_feature_report(handle, buffer.data(), buffer.size()));
}

Result<int> sendFeatureReport(SensorHandle handle, std::span<const std::uint8_t> report) {
  return countOrError(handle, hid_send_feature_report(handle, report.data(), report.size()));
}

namespace {

// The enumeration callback of one findAndOpenDevice call.
Status collectDeviceInfo(std::vector<DeviceInfo>& list, const DeviceInfo& info) {
  list.push_back(info);
  return std::nullopt;
}

}  // namespace

Result<SensorHandle> findAndOpenDevice() {
  // Initialisation runs on every attempt, including each of searchDevice's retries.
  if (Status err = initLibrary()) return Error::wrap("ошибка инициализации HID", *err);

  std::vector<DeviceInfo> devices;
  enumerateDevices(kSensorVendorId, kSensorProductId,
                   [&](const DeviceInfo& info) { return collectDeviceInfo(devices, info); });
  if (devices.empty()) return Error("устройства не найдены");

  // When several entries match, only the first is opened; the rest are ignored.
  const DeviceInfo& first = devices.front();
  logf("Найдено устройство по пути: {}\n", first.path);
  logLine("Открываем устройство...\n");

  Result<SensorHandle> opened = openSensor(first.path);
  if (!opened) return Error::wrap("невозможно открыть устройство", opened.error());
  return opened.value();
}

bool searchDevice(DeviceState& state, StopSignal& stop, bool quiet, Clock& clock) {
  for (;;) {
    // Checked at the top, so a stop that fired before the first attempt, or during a failed one,
    // ends the search without another open.
    if (stop.fired()) return false;
    Result<SensorHandle> found = findAndOpenDevice();
    if (found) {
      // The stop can fire while the device is being opened. The fresh handle is then closed here
      // instead of being stored, because the caller gets false and will not use it.
      if (stop.fired()) {
        closeSensor(found.value());
        return false;
      }
      state.setDevice(found.value());
      logLine("Устройство успешно открыто");
      return true;
    }
    if (!quiet) {
      logLine(found.error().text());
      logLine("Повторная попытка через 1 сек...");
    }
    // Sleeps one second of `clock`'s steady time between attempts. The wait returns true as soon
    // as the stop fires, so a stop during the pause ends the search at once.
    if (stop.waitUntil(clock, clock.steadyNow() + std::chrono::seconds(1))) return false;
  }
}

Status sendBootloaderCommand() {
  Result<SensorHandle> found = findAndOpenDevice();
  if (!found) return found.error();
  SensorHandle handle = found.value();

  static constexpr std::uint8_t kBootloaderReport[7] = {0x04, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00};
  Result<int> written = writeReport(handle, kBootloaderReport);
  // The handle is closed before the write result is checked, so it is released on success and
  // failure alike.
  closeSensor(handle);
  if (!written) return Error::wrap("ошибка отправки команды", written.error());

  logLine("Команда перехода в загрузчик отправлена");
  return std::nullopt;
}

}  // namespace ferolt
