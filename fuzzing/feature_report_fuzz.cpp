// Sets and reads of the report interval against a device whose answers come from the
// input, read front to back (zeros once it runs out), one operation after another:
//   operation: 1 byte, even for a set, odd for a read; a set then has 4 bytes of interval
//              (little-endian);
//   each get:  1 byte, odd to fail; else 1 byte count (signed; 0x7F and 0x80 stand for
//              INT_MAX and INT_MIN), 1 byte length L (0 to 64) and L bytes it fills;
//   each send: 1 byte, odd to fail.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/report_interval.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the script front to back and gives zeros once it runs out. Every operation takes at least
// one byte, so the loop in LLVMFuzzerTestOneInput ends.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool odd() { return (byte() & 1) != 0; }
  // Little-endian: the bytes 01 02 00 00 give 0x201, which is 513.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Answers from the script and records what the code under test did: the number of gets, the last
// count, the buffer as the get filled it, and every report sent.
class ScriptedDevice final : public featureReportDevice {
 public:
  explicit ScriptedDevice(Input& input) : input_(input) {}

  // The buffer must arrive zeroed apart from the report id. A failed get returns before filled is
  // set, and the checks use that to tell a failed get.
  Result<int> GetFeatureReport(std::span<std::uint8_t> buffer) override {
    ++gets;
    FUZZ_CHECK(buffer.size() == kIntervalReportBufferLength, "get offered {} bytes", buffer.size());
    FUZZ_CHECK(buffer[0] == kIntervalReportId, "get asked for report {}", buffer[0]);
    FUZZ_CHECK(std::all_of(buffer.begin() + 1, buffer.end(), [](std::uint8_t b) { return b == 0; }),
               "get offered a buffer holding earlier data");
    if (input_.odd()) return Error("get failed");
    count = nextCount();
    // The modulus keeps the length between 0 and the whole buffer.
    const std::size_t length = input_.byte() % (buffer.size() + 1);
    for (std::size_t i = 0; i < length; ++i) buffer[i] = input_.byte();
    // Holds the whole buffer, bytes the get left untouched included.
    filled.assign(buffer.begin(), buffer.end());
    return count;
  }

  Result<int> SendFeatureReport(std::span<const std::uint8_t> report) override {
    sent.emplace_back(report.begin(), report.end());
    sendFailed = input_.odd();
    if (sendFailed) return Error("send failed");
    return static_cast<int>(report.size());
  }

  int gets = 0;
  int count = 0;
  bool sendFailed = false;
  Bytes filled;  // the buffer as the last get left it
  std::vector<Bytes> sent;

 private:
  // The byte is read as signed, so 0xFF gives -1; 0x7F and 0x80 give the int extremes to test
  // overflow.
  int nextCount() {
    const auto pick = static_cast<std::int8_t>(input_.byte());
    if (pick == INT8_MAX) return INT_MAX;
    if (pick == INT8_MIN) return INT_MIN;
    return pick;
  }

  Input& input_;
};

// A report needs its id byte and four interval bytes, so 5 at least, and no more than the buffer
// holds.
bool validCount(int n) {
  return n >= 5 && n <= kIntervalReportBufferLength;
}

std::string lengthError(int n) {
  return "некорректная длина feature report: " + std::to_string(n);
}

void checkSet(Input& input) {
  // The interval is read first, so a set's four bytes come before the device's answers in the
  // script.
  const std::uint32_t ms = input.u32();
  ScriptedDevice device(input);
  const Status err = setDeviceInterval(device, ms);
  FUZZ_CHECK(device.gets == 1, "{} gets for one set", device.gets);
  // A successful get always fills a buffer of nonzero length, so an empty filled means the get
  // failed.
  if (device.filled.empty()) {
    FUZZ_CHECK(err && err->text() == "ошибка при чтении feature report: get failed",
               "failed get gave {}", err ? err->text() : "success");
    FUZZ_CHECK(device.sent.empty(), "sent after a failed get");
    return;
  }
  const int n = device.count;
  if (!validCount(n)) {
    FUZZ_CHECK(err && err->text() == lengthError(n), "count {} gave {}", n,
               err ? err->text() : "success");
    FUZZ_CHECK(device.sent.empty(), "sent after count {}", n);
    return;
  }
  // The report sent must be the first n bytes of the read: the same id, the interval little-endian
  // in bytes 1 to 4, and the sensor's other bytes unchanged.
  FUZZ_CHECK(device.sent.size() == 1, "{} sends for one set", device.sent.size());
  const Bytes& report = device.sent[0];
  FUZZ_CHECK(report.size() == static_cast<std::size_t>(n), "sent {} bytes after a get of {}",
             report.size(), n);
  FUZZ_CHECK(report[0] == device.filled[0], "report id changed");
  for (int i = 0; i < 4; ++i) {
    FUZZ_CHECK(report[1 + i] == static_cast<std::uint8_t>(ms >> (8 * i)), "interval byte {}",
               1 + i);
  }
  FUZZ_CHECK(std::equal(report.begin() + 5, report.end(), device.filled.begin() + 5),
             "the sensor's own bytes changed");
  if (device.sendFailed) {
    FUZZ_CHECK(err && err->text() == "ошибка при записи feature report: send failed",
               "failed send gave {}", err ? err->text() : "success");
  } else {
    FUZZ_CHECK(!err, "set failed after a good send: {}", err->text());
  }
}

// A read must make one get and no send.
void checkGet(Input& input) {
  ScriptedDevice device(input);
  const Result<std::uint32_t> got = getDeviceInterval(device);
  FUZZ_CHECK(device.gets == 1 && device.sent.empty(), "a read made {} gets and {} sends",
             device.gets, device.sent.size());
  if (device.filled.empty()) {
    FUZZ_CHECK(!got && got.error().text() == "ошибка при чтении feature report: get failed",
               "failed get gave {}", got ? "a value" : got.error().text());
    return;
  }
  const int n = device.count;
  if (!validCount(n)) {
    FUZZ_CHECK(!got && got.error().text() == lengthError(n), "count {} gave {}", n,
               got ? "a value" : got.error().text());
    return;
  }
  FUZZ_CHECK(got, "count {} failed: {}", n, got ? "" : got.error().text());
  std::uint32_t want = 0;
  // Builds the value little-endian from bytes 1 to 4: 10 27 00 00 gives 0x2710, which is 10000.
  for (int i = 3; i >= 0; --i) want = (want << 8) | device.filled[1 + i];
  FUZZ_CHECK(got.value() == want, "read {} for {}", got.value(), want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  while (!input.empty()) {
    // The operation byte chooses the action: odd reads the interval, even sets it.
    if (input.odd()) {
      checkGet(input);
    } else {
      checkSet(input);
    }
  }
  return 0;
}
