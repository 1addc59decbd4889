// Control API of the simulated sensor. The library exports the hidapi C functions the
// monitor calls (hidapi 0.13 signatures and semantics) and, through this API, lets an
// in-process test decide what they return and see what the monitor did.
//
// Out of process (LD_PRELOAD under the real binary) the same state is driven by a
// scenario file named by FEROLT_SIM_SCENARIO; FEROLT_SIM_LOG names a file that receives
// one line per event (see scenario.md next to this header).
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsim {

using Bytes = std::vector<std::uint8_t>;

// Clears every device, queue, counter and record.
void reset();

// Adds a device listed by hid_enumerate, after those already added. Returns its id.
// A device is plugged in when added.
int addDevice(const std::string& path, std::uint16_t vendorId = 0x0483,
              std::uint16_t productId = 0xA26A);
// Unplugs: the device is no longer listed or openable; reads and other calls on its
// open handles fail with "device disconnected". Replug lists it again (new handles only).
void unplug(int device);
void replug(int device);

// hid_init fails with `text` while set (nullopt: hid_error(NULL) returns a null text).
void failInit(bool fail, std::optional<std::wstring> text = L"init failed");
// hid_open_path of this device fails while set; hid_error(NULL) gives `text` (nullopt: null).
void failOpen(int device, bool fail, std::optional<std::wstring> text = L"open refused");

// Reads: each hid_read_timeout on an open handle of the device takes the next queued
// item. An empty queue makes the read wait up to its timeout (real time) for an item
// to be queued, then return 0.
void queueReport(int device, const Bytes& report);  // 1 to 64 bytes
void queueTimeout(int device, int count = 1);        // reads that return 0 at once
void queueReadError(int device, std::optional<std::wstring> text = L"read failed");
// Delivers `report` every `intervalMs` (real time) to reads, starting now, until stopped.
void startPeriodicReports(int device, const Bytes& report, int intervalMs);
void stopPeriodicReports(int device);
// Number of queued items not yet read.
int queuedReads(int device);

// Feature report 4 held by the device (1 to 64 bytes, byte 0 the report id).
void setFeatureReport(int device, const Bytes& report);
Bytes featureReport(int device);
// Gets and sends fail while set, with `text` from hid_error(handle).
void failGetFeature(int device, bool fail, std::optional<std::wstring> text = L"get failed");
void failSendFeature(int device, bool fail, std::optional<std::wstring> text = L"send failed");
void failWrite(int device, bool fail, std::optional<std::wstring> text = L"write failed");

// What the monitor did.
struct Counters {
  int inits = 0;
  int exits = 0;
  int enumerations = 0;
  int freedEnumerations = 0;
  int opens = 0;         // successful hid_open_path calls
  int closes = 0;        // hid_close of an open handle
  int badCloses = 0;     // hid_close of an unknown or already closed handle
  int openHandles = 0;   // opens - closes
  int reads = 0;
};
Counters counters();
// Every get (the bytes returned) and send (the bytes given), in order.
struct FeatureExchange {
  enum Kind { Get, Send } kind;
  Bytes bytes;
};
std::vector<FeatureExchange> featureExchanges(int device);
// Every hid_write, with its exact bytes.
std::vector<Bytes> writes(int device);

}  // namespace fsim
