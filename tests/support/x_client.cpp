/*
 * Loads libX11 with dlopen when connecting, resolves each Xlib function used here into the
 * pointers of Lib, and keeps the display connection in that same Lib, which XClient holds through
 * lib_ and which closes the display and unloads the library when destroyed. topLevels lists the
 * root window's direct children with their map state, _NET_WM_NAME title and _NET_WM_PID; windowOf
 * filters that list and describeWindows prints it. requestClose sends a WM_PROTOCOLS client
 * message and waits with XSync, and capture reads a ZPixmap image and unpacks each pixel through
 * the visual's colour masks into RGB bytes. Every method goes through lib_, so only a successful
 * connect yields an object to call.
 */
#include "support/x_client.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <type_traits>

// Last: Xlib defines macros (Status, Bool, True, ...) that nothing after it may meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

namespace ferolt::support {
namespace {

// Installed as Xlib's process-wide error handler; returning 0 lets a failed request (say, on a
// window that has just gone) show only as the call's return value, where Xlib's default handler
// would end the process.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

// libX11's entry points, and the connection.
struct XClient::Lib {
  // The display is closed before the library is unloaded, since closeDisplay lives in that
  // library; either may still be null when connect stopped partway.
  ~Lib() {
    if (dpy != nullptr) closeDisplay(dpy);
    if (handle != nullptr) ::dlclose(handle);
  }

  // Hands a property's value (up to `length` 32-bit units) to `use`, when the window has it.
  template <class Use>
  void readProperty(Window w, Atom property, Atom type, long length, Use use) {
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads from offset 0 without deleting the property (the 0 argument) and accepts only `type`;
    // when the call fails or the window lacks the property, `use` is never called, and Xlib's
    // buffer is released with XFree after it.
    if (getProperty(dpy, w, property, 0, length, 0, type, &actualType, &format, &items, &after,
                    &data) != Success ||
        data == nullptr) {
      return;
    }
    use(data, format, items);
    free(data);
  }

  // Yields 0 when the property is missing or not one 32-bit cardinal, and callers read 0 as no
  // pid.
  long cardinalProperty(Window w, Atom property) {
    long value = 0;
    readProperty(w, property, XA_CARDINAL, 1,
                 [&](unsigned char* data, int format, unsigned long items) {
                   // For format 32 Xlib returns each item as a C long, so reading a long matches
                   // what Xlib returns on both 32-bit and 64-bit builds.
                   if (items == 1 && format == 32) value = *reinterpret_cast<long*>(data);
                 });
    return value;
  }

  std::string textProperty(Window w, Atom property, Atom type) {
    std::string text;
    // Asks for at most 1024 32-bit units, so a longer title is cut at 4096 bytes; for the 8-bit
    // UTF8_STRING the callers request, `items` is the byte count.
    readProperty(w, property, type, 1024, [&](unsigned char* data, int, unsigned long items) {
      text.assign(reinterpret_cast<const char*>(data), items);
    });
    return text;
  }

  // The only resources owned here; the function pointers stay null until connect resolves them.
  void* handle = nullptr;
  Display* dpy = nullptr;
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XDefaultRootWindow) defaultRoot = nullptr;
  decltype(&XQueryTree) queryTree = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XInternAtom) internAtom = nullptr;
  decltype(&XGetWindowProperty) getProperty = nullptr;
  decltype(&XGetWindowAttributes) getAttributes = nullptr;
  decltype(&XSendEvent) sendEvent = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XGetImage) getImage = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
};

struct XClient::TopLevel {
  Window id = 0;
  bool viewable = false;
  std::string title;
  long pid = 0;
};

Result<std::unique_ptr<XClient>> XClient::connect(const std::string& display) {
  auto lib = std::make_unique<Lib>();
  // RTLD_LOCAL keeps libX11's symbols out of the global namespace, so nothing else in the process
  // binds to them by accident.
  lib->handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    return Error(std::string("libX11 cannot be loaded: ") + ::dlerror());
  }
  bool all = true;
  // Each pointer is assigned through its own declared type; `all` turns false if any lookup fails,
  // but every lookup is still attempted.
  auto load = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib->handle, name));
    all = all && fn != nullptr;
  };
  load(lib->openDisplay, "XOpenDisplay");
  load(lib->closeDisplay, "XCloseDisplay");
  load(lib->defaultRoot, "XDefaultRootWindow");
  load(lib->queryTree, "XQueryTree");
  load(lib->free, "XFree");
  load(lib->internAtom, "XInternAtom");
  load(lib->getProperty, "XGetWindowProperty");
  load(lib->getAttributes, "XGetWindowAttributes");
  load(lib->sendEvent, "XSendEvent");
  load(lib->sync, "XSync");
  load(lib->getImage, "XGetImage");
  load(lib->setErrorHandler, "XSetErrorHandler");
  if (!all) return Error("libX11 lacks a function");
  // Set before the display opens, so it covers every request made on the connection.
  lib->setErrorHandler(ignoreXError);  // a window may go away between two requests
  lib->dpy = lib->openDisplay(display.c_str());
  if (lib->dpy == nullptr) return Error("cannot open display " + display);
  // The constructor is private, so connect is the only way to obtain an XClient.
  return std::unique_ptr<XClient>(new XClient(std::move(lib)));
}

XClient::XClient(std::unique_ptr<Lib> lib) : lib_(std::move(lib)) {}
XClient::~XClient() = default;

std::vector<XClient::TopLevel> XClient::topLevels() {
  Lib& x = *lib_;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<TopLevel> out;
  // A zero status yields an empty list. Xlib returns the children in stacking order, bottommost
  // first.
  if (x.queryTree(x.dpy, x.defaultRoot(x.dpy), &rootReturn, &parent, &children, &count) == 0) {
    return out;
  }
  // With only_if_exists set to 0 the atoms are created when absent, so they are always valid; a
  // window without the property then just yields an empty title or pid 0.
  const Atom netName = x.internAtom(x.dpy, "_NET_WM_NAME", 0);
  const Atom netPid = x.internAtom(x.dpy, "_NET_WM_PID", 0);
  const Atom utf8 = x.internAtom(x.dpy, "UTF8_STRING", 0);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // A child that went away after the tree was read fails here, and the error handler has
    // swallowed the error, so it is skipped.
    if (x.getAttributes(x.dpy, children[i], &attributes) == 0) continue;
    TopLevel t{children[i], attributes.map_state == IsViewable,
               x.textProperty(children[i], netName, utf8), x.cardinalProperty(children[i], netPid)};
    if (!t.title.empty() || t.pid != 0) out.push_back(std::move(t));
  }
  // The children array belongs to Xlib and is released only after the loop has used every id.
  if (children != nullptr) x.free(children);
  return out;
}

XWindow XClient::windowOf(pid_t pid, std::string_view title) {
  for (const TopLevel& t : topLevels()) {
    // The first match in stacking order wins, which is the bottommost one; an empty `title`
    // matches any title.
    if (t.viewable && t.pid == pid && (title.empty() || t.title == title)) return t.id;
  }
  return 0;
}

std::string XClient::describeWindows() {
  std::string out;
  for (const TopLevel& t : topLevels()) {
    // {:#x} prints the id in hex with a 0x prefix, for example 0x1a00007.
    out += fmt::format("window {:#x}{}, title \"{}\", pid {}\n", t.id,
                       t.viewable ? "" : " (not viewable)", t.title, t.pid);
  }
  return out;
}

bool XClient::requestClose(XWindow w) {
  Lib& x = *lib_;
  XEvent event{};
  // The layout the WM_DELETE_WINDOW protocol expects: message type WM_PROTOCOLS, the protocol atom
  // in data.l[0] and a timestamp in data.l[1].
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = x.internAtom(x.dpy, "WM_PROTOCOLS", 0);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.internAtom(x.dpy, "WM_DELETE_WINDOW", 0));
  event.xclient.data.l[1] = CurrentTime;
  // With propagation off and an empty event mask, X delivers the event to the client that created
  // `w`.
  const bool sent = x.sendEvent(x.dpy, w, 0, NoEventMask, &event) != 0;
  // XSync flushes the request and waits for the server to process it, so a true result means the
  // server has the message.
  x.sync(x.dpy, 0);
  return sent;
}

std::optional<RgbImage> XClient::capture(XWindow w) {
  Lib& x = *lib_;
  XWindowAttributes attributes{};
  if (x.getAttributes(x.dpy, w, &attributes) == 0) return std::nullopt;
  // Grabs the whole window from its origin at its current size; the attributes call also rejects a
  // window that no longer exists.
  XImage* image =
      x.getImage(x.dpy, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  RgbImage out{image->width, image->height, {}};
  out.rgb.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int px = 0; px < image->width; ++px) {
      const unsigned long pixel = image->f.get_pixel(image, px, y);
      for (unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask}) {
        // A visual without this colour has no mask, and a count of trailing zeros of 0 is
        // undefined.
        out.rgb += static_cast<char>(mask == 0 ? 0 : (pixel & mask) >> __builtin_ctzl(mask));
      }
    }
  }
  // Frees the XImage and its pixel data, which are no longer needed once `out` holds the copy.
  image->f.destroy_image(image);
  return out;
}

}  // namespace ferolt::support
