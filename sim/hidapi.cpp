// The hidapi functions the monitor calls, answered from the simulated state with
// hidapi 0.13's signatures and semantics: -1 (a null pointer for opening and
// enumeration) on failure, 0 from a read that timed out, hid_error(NULL) for the
// library's own errors and hid_error(handle) for the handle's. Each event is logged
// after the state's mutex is released.
#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "sim_event_log.h"
#include "sim_state.h"

using fsim::Bytes;
using fsim::FeatureExchange;
using fsim::detail::Device;
using fsim::detail::hexBytes;
using fsim::detail::logEvent;
using fsim::detail::ReadItem;
using fsim::detail::State;
using fsim::detail::state;

namespace {

// Upper bound for a feature report that is sent.
constexpr std::size_t kMaxReport = 64;
// Text shared by every call made on a handle of an unplugged device.
const std::wstring kDisconnected = L"device disconnected";

// Allocated with malloc so that freeList can release it with free. The count `n` includes the
// terminator. Returns null when the allocation fails.
wchar_t* wideDup(const wchar_t* text) {
  const std::size_t n = std::wcslen(text) + 1;
  auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text, n);
  return copy;
}

// Walks the list, saving `next` before each node is freed, and releases the strings made by strdup
// and wideDup along with the calloc'd node.
void freeList(hid_device_info* list) {
  while (list != nullptr) {
    hid_device_info* next = list->next;
    std::free(list->path);
    std::free(list->serial_number);
    std::free(list->manufacturer_string);
    std::free(list->product_string);
    std::free(list);
    list = next;
  }
}

// A handle call's common start, under the mutex: the open handle and its device, or
// null after counting a bad call. Clears the handle's error, as hidapi does.
hid_device_* openHandle(State& s, hid_device* dev, const char* function, std::string& event) {
  // An unknown or closed handle counts one bad call and sets the event, so the caller logs it. An
  // open handle has its error cleared before the call does its work.
  hid_device_* h = fsim::detail::knownHandle(s, dev);
  if (h == nullptr || !h->open) {
    ++s.counters.badCalls;
    event = std::string("bad-call ") + function;
    return nullptr;
  }
  h->error.clear();
  return h;
}

// Valid only for an open handle: reset closes every handle when it clears the devices, so an open
// handle's index is always in range.
Device& deviceOf(State& s, const hid_device_* h) {
  return s.devices[static_cast<std::size_t>(h->device)];
}

Bytes copyBytes(const unsigned char* data, std::size_t length) {
  return data == nullptr ? Bytes() : Bytes(data, data + length);
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  State& s = state();
  bool ok;
  {
    std::lock_guard lock(s.mutex);
    ++s.counters.inits;
    // While failInit is set, the global error takes its text; otherwise the error is cleared.
    ok = !s.failInit.on;
    if (ok) {
      s.globalError.clear();
    } else {
      s.globalError.set(s.failInit.text);
    }
  }
  logEvent(ok ? "init" : "init-failed");
  return ok ? 0 : -1;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  State& s = state();
  std::string counters;
  {
    std::lock_guard lock(s.mutex);
    ++s.counters.exits;
    s.globalError.clear();
    // The counters line is taken under the lock, then logged after "exit".
    counters = fsim::detail::countersLineLocked(s);
  }
  logEvent("exit");
  logEvent(counters);
  return 0;
}

// A vendor or product id of 0 matches any device, and unplugged devices are skipped. Each serial
// is "SIM" plus the index, so device 2 is SIM2. A non-empty list's head is recorded so that
// hid_free_enumeration can recognize it. An empty result returns null and is not recorded.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  State& s = state();
  hid_device_info* head = nullptr;
  int count = 0;
  {
    std::lock_guard lock(s.mutex);
    ++s.counters.enumerations;
    hid_device_info** tail = &head;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
      const Device& d = s.devices[i];
      if (!d.plugged) continue;
      if (vendor_id != 0 && d.vendorId != vendor_id) continue;
      if (product_id != 0 && d.productId != product_id) continue;
      // calloc zeroes `next` and every other field. If an allocation fails, the list built so far
      // is returned.
      auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
      if (info == nullptr) break;
      info->path = strdup(d.path.c_str());
      info->vendor_id = d.vendorId;
      info->product_id = d.productId;
      const std::string digits = fsim::detail::decimal(static_cast<long long>(i));
      const std::wstring serial = L"SIM" + std::wstring(digits.begin(), digits.end());
      info->serial_number = wideDup(serial.c_str());
      info->release_number = 0x0100;
      info->manufacturer_string = wideDup(L"ferolt-sim");
      info->product_string = wideDup(L"FEROLT-1");
      info->usage_page = 0xFF00;
      info->usage = 0x0001;
      info->interface_number = 0;
      info->bus_type = HID_API_BUS_USB;
      *tail = info;
      tail = &info->next;
      ++count;
    }
    if (head != nullptr) s.liveLists.insert(head);
  }
  logEvent("enumerate " + fsim::detail::hex4(vendor_id) + " " + fsim::detail::hex4(product_id) +
           " " + fsim::detail::decimal(count));
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  State& s = state();
  bool known = true;
  {
    std::lock_guard lock(s.mutex);
    ++s.counters.freedEnumerations;
    // A null list counts as a free, not as a bad call. Each head can be erased only once, so
    // freeing the same list twice is a bad call and is not freed again.
    if (devs != nullptr) {
      known = s.liveLists.erase(devs) == 1;
      if (!known) ++s.counters.badCalls;
    }
  }
  if (known) {
    freeList(devs);
  } else {
    logEvent("bad-call hid_free_enumeration");
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  State& s = state();
  // A null path is compared as an empty path.
  const std::string wanted = path ? path : "";
  hid_device* handle = nullptr;
  {
    std::lock_guard lock(s.mutex);
    int found = -1;
    // The first plugged device with this path is chosen; an unplugged one with the same path is
    // passed over.
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
      if (s.devices[i].plugged && s.devices[i].path == wanted) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) {
      s.globalError.set(L"no such device");
    } else if (const Device& d = s.devices[static_cast<std::size_t>(found)]; d.failOpen.on) {
      s.globalError.set(d.failOpen.text);
    } else {
      // The graveyard owns the handle and never frees it, so stale pointers from the caller remain
      // safe to look up. The `handles` set is what knownHandle consults.
      auto h = std::make_unique<hid_device_>();
      h->device = found;
      handle = h.get();
      s.handles.insert(handle);
      s.graveyard.push_back(std::move(h));
      ++s.counters.opens;
      s.globalError.clear();
    }
  }
  logEvent((handle ? "open " : "open-failed ") + wanted);
  return handle;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  State& s = state();
  std::string event;
  {
    std::lock_guard lock(s.mutex);
    hid_device_* h = fsim::detail::knownHandle(s, dev);
    if (h == nullptr || !h->open) {
      ++s.counters.badCloses;
      event = "bad-close";
    } else {
      h->open = false;
      ++s.counters.closes;
      event = "close " + deviceOf(s, h).path;
    }
  }
  // Wakes any read waiting on this handle; its loop sees that the handle is closed and stops.
  s.changed.notify_all();
  logEvent(event);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
  State& s = state();
  std::string event;
  int result = -1;
  {
    std::unique_lock lock(s.mutex);
    hid_device_* h = openHandle(s, dev, "hid_read_timeout", event);
    if (h != nullptr) {
      ++s.counters.reads;
      // The deadline clamps a negative timeout to 0, but a negative timeout never uses it: it
      // waits without a limit instead.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
      for (;;) {
        // These checks run again after every wake, so an unplug, a close or a reset that happens
        // during the wait ends the read.
        if (!h->open) {  // forgotten by a reset while waiting
          h->error.set(L"device closed");
          break;
        }
        if (h->disconnected) {
          h->error.set(kDisconnected);
          event = "read-failed " + deviceOf(s, h).path;
          break;
        }
        if (data == nullptr || length == 0) {
          h->error.set(L"invalid buffer");
          break;
        }
        Device& d = deviceOf(s, h);
        if (!d.queue.empty()) {
          ReadItem item = std::move(d.queue.front());
          d.queue.pop_front();
          if (item.kind == ReadItem::Timeout) {
            result = 0;
          } else if (item.kind == ReadItem::Error) {
            h->error.set(item.text);
            event = "read-failed " + d.path;
          } else {
            // A report longer than the buffer is cut short: 8 bytes read into a 4-byte buffer
            // return 4, and the rest is lost.
            const std::size_t n = std::min(length, item.bytes.size());
            std::memcpy(data, item.bytes.data(), n);
            ++d.counters.reportsDelivered;
            result = static_cast<int>(n);
          }
          break;
        }
        // With 0 ms the queue is checked once and the read returns 0 at once.
        if (milliseconds < 0) {
          s.changed.wait(lock);
        } else if (std::chrono::steady_clock::now() >= deadline) {
          result = 0;
          break;
        } else {
          // A wake may come early or without an item; the loop checks again before returning.
          s.changed.wait_until(lock, deadline);
        }
      }
    }
  }
  // Only failures set the event, so successful reads and timeouts are not logged.
  if (!event.empty()) logEvent(event);
  return result;
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, -1);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
  State& s = state();
  std::string event;
  int result = -1;
  {
    std::lock_guard lock(s.mutex);
    hid_device_* h = openHandle(s, dev, "hid_write", event);
    if (h != nullptr) {
      Device& d = deviceOf(s, h);
      // A null `data` becomes an empty byte list, which is recorded and then fails as an invalid
      // buffer. Every write is recorded, failed ones included.
      const Bytes bytes = copyBytes(data, length);
      d.writes.push_back(bytes);
      if (h->disconnected) {
        h->error.set(kDisconnected);
      } else if (bytes.empty()) {
        h->error.set(L"invalid buffer");
      } else if (d.failWrite.on) {
        h->error.set(d.failWrite.text);
      } else {
        result = static_cast<int>(bytes.size());
      }
      event = (result < 0 ? "write-failed " : "write ") + d.path + " " + hexBytes(bytes);
    }
  }
  logEvent(event);
  return result;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data,
                                                       size_t length) {
  State& s = state();
  std::string event;
  int result = -1;
  {
    std::lock_guard lock(s.mutex);
    hid_device_* h = openHandle(s, dev, "hid_get_feature_report", event);
    if (h != nullptr) {
      Device& d = deviceOf(s, h);
      if (h->disconnected) {
        h->error.set(kDisconnected);
      } else if (data == nullptr || length == 0) {
        h->error.set(L"invalid buffer");
      } else if (d.failGet.on) {
        h->error.set(d.failGet.text);
      } else {
        // The caller's buffer limits the copy: an 8-byte feature read into a 4-byte buffer returns
        // 4, and only those 4 bytes are recorded and logged.
        const std::size_t n = std::min(length, d.feature.size());
        std::memcpy(data, d.feature.data(), n);
        result = static_cast<int>(n);
      }
      if (result < 0) {
        d.exchanges.push_back(FeatureExchange{FeatureExchange::Get, {}, false});
        event = "feature-get-failed " + d.path;
      } else {
        Bytes got(data, data + result);
        event = "feature-get " + d.path + " " + hexBytes(got);
        d.exchanges.push_back(FeatureExchange{FeatureExchange::Get, std::move(got), true});
      }
    }
  }
  logEvent(event);
  return result;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                                        size_t length) {
  State& s = state();
  std::string event;
  int result = -1;
  {
    std::lock_guard lock(s.mutex);
    hid_device_* h = openHandle(s, dev, "hid_send_feature_report", event);
    if (h != nullptr) {
      Device& d = deviceOf(s, h);
      Bytes bytes = copyBytes(data, length);
      if (h->disconnected) {
        h->error.set(kDisconnected);
      } else if (bytes.empty() || bytes.size() > kMaxReport) {
        h->error.set(L"invalid report length");
      } else if (d.failSend.on) {
        h->error.set(d.failSend.text);
      } else {
        d.feature = bytes;
        result = static_cast<int>(bytes.size());
      }
      event =
          (result < 0 ? "feature-send-failed " : "feature-send ") + d.path + " " + hexBytes(bytes);
      d.exchanges.push_back(FeatureExchange{FeatureExchange::Send, std::move(bytes), result >= 0});
    }
  }
  logEvent(event);
  return result;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A null handle returns the library's global error, as hidapi does; no event is logged.
  if (dev == nullptr) return s.globalError.get();
  hid_device_* h = fsim::detail::knownHandle(s, dev);
  if (h == nullptr || !h->open) {
    // Texts of a closed handle are gone in hidapi; using one is a fault of the caller.
    ++s.counters.badCalls;
    // A string literal outlives the call, so the pointer stays valid for the caller.
    return L"invalid device handle";
  }
  return h->error.get();
}

}  // extern "C"
