// A client of an X server for the end-to-end tests and the benchmark driver: it finds a
// program's top-level window, asks it to close the way a window manager's close button
// does (WM_DELETE_WINDOW) and reads what the window shows. libX11 is loaded at run time,
// so that a machine without it only loses what needs it. Used from one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ferolt::support {

using XWindow = unsigned long;  // Xlib's Window

// What a window shows: width × height pixels, three bytes (R, G, B) each, row by row.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::string rgb;
};

class XClient {
 public:
  // Connects to `display` (":N"); the error says whether libX11 or the display is missing.
  static Result<std::unique_ptr<XClient>> connect(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The viewable top-level window whose _NET_WM_PID is `pid` (and whose title is `title`,
  // when one is given), or 0.
  XWindow windowOf(pid_t pid, std::string_view title = {});
  // Every top-level window that has a title or a pid, a line each: id, whether it is
  // viewable, title and pid.
  std::string describeWindows();
  // Sends `w` the close request of the WM_DELETE_WINDOW protocol; true once the server
  // has it.
  bool requestClose(XWindow w);
  // What `w` shows now.
  std::optional<RgbImage> capture(XWindow w);

 private:
  struct Lib;
  struct TopLevel;
  explicit XClient(std::unique_ptr<Lib> lib);
  std::vector<TopLevel> topLevels();

  std::unique_ptr<Lib> lib_;
};

}  // namespace ferolt::support
