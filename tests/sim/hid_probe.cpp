// A tiny hidapi client linked with the real hidapi library, like the monitor. Tests run
// it with the simulated sensor preloaded to prove that the preloaded functions are the
// ones called. Each argument is one call, in order; each prints one line:
//   init | enum | open | read:<ms> | write:<hex> | get:<length> | send:<hex> | close | exit
//   | getenv:<name>
// "enum" lists the sensor's ids; "open" opens the first path listed.
#include <hidapi.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string number(long long value) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string hex(const unsigned char* data, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::vector<unsigned char> bytes(std::string_view digits) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    out.push_back(static_cast<unsigned char>(value));
  }
  return out;
}

int toInt(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The error text as plain ASCII (enough for the tests' texts), or "(null)".
std::string errorText(hid_device* dev) {
  const wchar_t* text = hid_error(dev);
  if (text == nullptr) return "(null)";
  std::string out;
  for (; *text != L'\0'; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::string result(int rc, hid_device* dev) {
  return rc < 0 ? "-1 " + errorText(dev) : number(rc);
}

}  // namespace

int main(int argc, char** argv) {
  hid_device* dev = nullptr;
  std::string firstPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t colon = arg.find(':');
    const std::string_view name = arg.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? "" : arg.substr(colon + 1);
    std::string line = std::string(name) + " ";
    if (name == "init") {
      line += result(hid_init(), nullptr);
    } else if (name == "exit") {
      line += result(hid_exit(), nullptr);
    } else if (name == "enum") {
      hid_device_info* list = hid_enumerate(0x0483, 0xA26A);
      for (hid_device_info* e = list; e != nullptr; e = e->next) {
        if (firstPath.empty()) firstPath = e->path;
        line += std::string(e->path) + " ";
      }
      hid_free_enumeration(list);
    } else if (name == "open") {
      dev = hid_open_path(firstPath.c_str());
      line += dev ? "ok" : "-1 " + errorText(nullptr);
    } else if (name == "read") {
      unsigned char buf[64] = {};
      const int n = hid_read_timeout(dev, buf, sizeof buf, toInt(value));
      line += result(n, dev) + (n > 0 ? " " + hex(buf, n) : "");
    } else if (name == "write" || name == "send") {
      const std::vector<unsigned char> data = bytes(value);
      line += result(name == "write" ? hid_write(dev, data.data(), data.size())
                                     : hid_send_feature_report(dev, data.data(), data.size()),
                     dev);
    } else if (name == "get") {
      unsigned char buf[64] = {4};
      const int n = hid_get_feature_report(dev, buf, static_cast<std::size_t>(toInt(value)));
      line += result(n, dev) + (n > 0 ? " " + hex(buf, n) : "");
    } else if (name == "getenv") {
      const char* env = std::getenv(std::string(value).c_str());
      line += std::string(value) + (env ? "=" + std::string(env) : " unset");
    } else if (name == "close") {
      hid_close(dev);
      dev = nullptr;
    } else {
      line += "unknown";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << std::endl;
  }
  return 0;
}
