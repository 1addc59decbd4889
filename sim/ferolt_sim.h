// Control API of the simulated sensor. The library exports the hidapi C functions the
// monitor calls (hidapi 0.13 signatures and semantics) and, through this API, lets an
// in-process test decide what they return and see what the monitor did.
//
// Out of process (LD_PRELOAD under the real binary) the same state is driven by a
// scenario file named by FEROLT_SIM_SCENARIO; FEROLT_SIM_CONTROL names a FIFO that takes
// the same steps while the process runs; FEROLT_SIM_LOG names a file that receives one
// line per event (see scenario.md next to this header).
//
// Devices have ids 0, 1, 2, ... in the order added. An unknown id, or a report outside
// 1 to 64 bytes, is a mistake in the test: the process is aborted with a message.
//
// Threads: one mutex guards all state; a read waits on it without holding it. A timer
// thread (started with the first periodic reports), a scenario thread per loaded
// scenario and a control-FIFO reader live until the process ends; the state is never
// destroyed, so they may outlive main(). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsim {

using Bytes = std::vector<std::uint8_t>;

// Clears every device, queue, counter, failure and record. Handles opened before are
// forgotten: closing one afterwards counts as a bad close.
void reset();

// Adds a device listed by hid_enumerate, after those already added. Returns its id.
// A device is plugged in when added.
int addDevice(const std::string& path, std::uint16_t vendorId = 0x0483,
              std::uint16_t productId = 0xA26A);
// Unplugs: the device is no longer listed or openable; reads and other calls on its
// open handles fail with "device disconnected". Reads queued and not yet read are
// dropped, and periodic reports pause. Replug lists it again (new handles only) and
// periodic reports go on.
void unplug(int device);
void replug(int device);
// The first device added with this path, or -1.
int findDevice(const std::string& path);

// Every failure below takes the text hid_error then returns: nullopt gives a null pointer,
// an empty text an empty string.
// hid_init fails with `text` while set (nullopt: hid_error(NULL) returns a null text).
void failInit(bool fail, std::optional<std::wstring> text = L"init failed");
// hid_open_path of this device fails while set; hid_error(NULL) gives `text` (nullopt: null).
void failOpen(int device, bool fail, std::optional<std::wstring> text = L"open refused");

// Reads: each hid_read_timeout on an open handle of the device takes the next queued
// item. An empty queue makes the read wait up to its timeout (real time) for an item
// to be queued, then return 0.
void queueReport(int device, const Bytes& report);  // 1 to 64 bytes
void queueTimeout(int device, int count = 1);       // reads that return 0 at once
void queueReadError(int device, std::optional<std::wstring> text = L"read failed");
// Delivers `report` every `intervalMs` (real time) to reads until stopped: the first is
// queued before this returns, the next ones on a fixed grid from now. Replaces any
// periodic reports the device had.
void startPeriodicReports(int device, const Bytes& report, int intervalMs);
void stopPeriodicReports(int device);
// Number of queued items not yet read.
int queuedReads(int device);

// Feature report 4 held by the device (1 to 64 bytes, byte 0 the report id). A new
// device holds 04 E8 03 00 00 00 00 00 (an interval of 1000 ms and three data bytes).
// A get copies it into the caller's buffer up to the buffer's length and returns the
// count; a send replaces it with the bytes sent.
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
  int opens = 0;        // successful hid_open_path calls
  int closes = 0;       // hid_close of an open handle
  int badCloses = 0;    // hid_close of an unknown or already closed handle
  int openHandles = 0;  // opens - closes
  int reads = 0;        // hid_read and hid_read_timeout calls on an open handle
  int badCalls = 0;     // other calls with an unknown or closed handle, or a bad free
};
Counters counters();
// Every get (the bytes returned) and send (the bytes given), in order, failed ones too
// (ok false; a failed get has no bytes).
struct FeatureExchange {
  enum Kind { Get, Send } kind;
  Bytes bytes;
  bool ok = true;
};
std::vector<FeatureExchange> featureExchanges(int device);
// Every hid_write, with its exact bytes, failed ones too.
std::vector<Bytes> writes(int device);

// Input reports of one device: queued (once or periodic), handed to a read, and
// dropped by an unplug.
struct DeviceCounters {
  int reportsGenerated = 0;
  int reportsDelivered = 0;
  int reportsDropped = 0;
};
DeviceCounters deviceCounters(int device);

// The "counters ..." line of the event log (without its line feed).
std::string countersLine();

// --- Scenarios (the format is in scenario.md) -------------------------------------

// Runs one step at once, e.g. "report /dev/hidraw0 01 29 09". Blank lines and lines
// starting with '#' do nothing. Returns the error text of a line that cannot run.
std::optional<std::string> runScenarioLine(const std::string& line);
// Reads a scenario file of timed steps ("<ms> <step>"), checks every line, then runs
// the steps at their times counted from this call: steps at 0 before it returns, the
// others on a thread of their own. Nothing runs when any line is wrong.
std::optional<std::string> loadScenario(const std::string& path);
// Timed steps loaded and not yet run.
int pendingScenarioSteps();
// Appends one line per event to `path` (created when missing).
std::optional<std::string> openEventLog(const std::string& path);
// Runs every line written into the FIFO at `path` (made when missing) as a step, on a
// reader thread, until the process ends.
std::optional<std::string> startControl(const std::string& path);

}  // namespace fsim
