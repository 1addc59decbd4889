// Small helpers shared by the simulated sensor's own tests.
#pragma once

#include <hidapi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsim::support {

// The paths hid_enumerate lists for these ids, in its order.
inline std::vector<std::string> listed(std::uint16_t vid, std::uint16_t pid) {
  std::vector<std::string> paths;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* e = list; e != nullptr; e = e->next) paths.emplace_back(e->path);
  hid_free_enumeration(list);
  return paths;
}

// hid_error's text, or nullopt for a null pointer.
inline std::optional<std::wstring> errorOf(hid_device* dev) {
  const wchar_t* text = hid_error(dev);
  if (text == nullptr) return std::nullopt;
  return std::wstring(text);
}

// The complete lines of `text`; an unfinished last line is left out.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

}  // namespace fsim::support
