// The X server's part of the idle-timer reset: the server's own screen saver, DPMS and
// xscreensaver, reached through Xlib loaded at run time (an agent on a Wayland-only or headless
// system never loads it).
#include "platform/os/idle_x11_posix.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <dlfcn.h>

#include <cstdlib>

namespace zrv::os {

namespace {

struct TXLibrary {
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
  decltype(&XSetIOErrorHandler) setIOErrorHandler = nullptr;
  decltype(&XSetIOErrorExitHandler) setIOErrorExitHandler = nullptr;
  decltype(&XResetScreenSaver) resetScreenSaver = nullptr;
  decltype(&XInternAtom) internAtom = nullptr;
  decltype(&XQueryTree) queryTree = nullptr;
  decltype(&XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&XSendEvent) sendEvent = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFree) free = nullptr;
  // From the extension library; missing: no DPMS step.
  decltype(&DPMSQueryExtension) dpmsQueryExtension = nullptr;
  decltype(&DPMSCapable) dpmsCapable = nullptr;
  decltype(&DPMSInfo) dpmsInfo = nullptr;
  decltype(&DPMSEnable) dpmsEnable = nullptr;
  decltype(&DPMSDisable) dpmsDisable = nullptr;
  decltype(&DPMSForceLevel) dpmsForceLevel = nullptr;

  // Everything but DPMS is needed. The exit handler (libX11 1.7 and later) is what keeps a lost
  // connection from ending the process: without it nothing is done at all.
  bool Loaded() const {
    return openDisplay && closeDisplay && setErrorHandler && setIOErrorHandler &&
           setIOErrorExitHandler && resetScreenSaver && internAtom && queryTree &&
           getWindowProperty && sendEvent && sync && free;
  }
  bool HasDpms() const {
    return dpmsQueryExtension && dpmsCapable && dpmsInfo && dpmsEnable && dpmsDisable &&
           dpmsForceLevel;
  }

  // Loaded once from the resetter's thread, never unloaded.
  static const TXLibrary& Get() {
    static const TXLibrary library = Load();
    return library;
  }

 private:
  template <typename TFunction>
  static void Resolve(void* handle, const char* name, TFunction& function) {
    function = reinterpret_cast<TFunction>(dlsym(handle, name));
  }
  static TXLibrary Load() {
    TXLibrary library;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return library;
    Resolve(x11, "XOpenDisplay", library.openDisplay);
    Resolve(x11, "XCloseDisplay", library.closeDisplay);
    Resolve(x11, "XSetErrorHandler", library.setErrorHandler);
    Resolve(x11, "XSetIOErrorHandler", library.setIOErrorHandler);
    Resolve(x11, "XSetIOErrorExitHandler", library.setIOErrorExitHandler);
    Resolve(x11, "XResetScreenSaver", library.resetScreenSaver);
    Resolve(x11, "XInternAtom", library.internAtom);
    Resolve(x11, "XQueryTree", library.queryTree);
    Resolve(x11, "XGetWindowProperty", library.getWindowProperty);
    Resolve(x11, "XSendEvent", library.sendEvent);
    Resolve(x11, "XSync", library.sync);
    Resolve(x11, "XFree", library.free);
    void* xext = dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xext != nullptr) {
      Resolve(xext, "DPMSQueryExtension", library.dpmsQueryExtension);
      Resolve(xext, "DPMSCapable", library.dpmsCapable);
      Resolve(xext, "DPMSInfo", library.dpmsInfo);
      Resolve(xext, "DPMSEnable", library.dpmsEnable);
      Resolve(xext, "DPMSDisable", library.dpmsDisable);
      Resolve(xext, "DPMSForceLevel", library.dpmsForceLevel);
    }
    if (library.Loaded()) {
      // Xlib's default handlers print and end the process; the agent uses Xlib only here, and a
      // request the server refuses (a window gone meanwhile) or a lost server is no reason to end.
      library.setErrorHandler([](Display*, XErrorEvent*) { return 0; });
      library.setIOErrorHandler([](Display*) { return 0; });
    }
    return library;
  }
};

// The window a running xscreensaver listens on for commands: a child of the root window that
// carries the property _SCREENSAVER_VERSION. None when there is no such window.
Window FindXScreenSaver(const TXLibrary& x, Display* display, Window root) {
  const Atom version = x.internAtom(display, "_SCREENSAVER_VERSION", True);
  if (version == None) return None;  // no xscreensaver has run on this server
  Window rootReturn = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (x.queryTree(display, root, &rootReturn, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (x.getWindowProperty(display, children[i], version, 0, 0, False, AnyPropertyType, &type,
                            &format, &items, &after, &data) == Success &&
        type != None) {
      found = children[i];
    }
    if (data != nullptr) x.free(data);
  }
  if (children != nullptr) x.free(children);
  return found;
}

// The command xscreensaver-command -deactivate sends: "pretend there has just been user activity".
void DeactivateXScreenSaver(const TXLibrary& x, Display* display) {
  const Window root = DefaultRootWindow(display);
  const Window window = FindXScreenSaver(x, display, root);
  if (window == None) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = x.internAtom(display, "SCREENSAVER", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.internAtom(display, "DEACTIVATE", False));
  x.sendEvent(display, window, False, 0L, &event);
}

// What `xset dpms force on` does after `xset -dpms; xset +dpms`: the monitor on, its timers
// restarted. Only where the server has DPMS and it is enabled (forcing a level needs that).
void WakeDpms(const TXLibrary& x, Display* display) {
  if (!x.HasDpms()) return;
  int eventBase = 0;
  int errorBase = 0;
  if (!x.dpmsQueryExtension(display, &eventBase, &errorBase) || !x.dpmsCapable(display)) return;
  CARD16 level = 0;
  BOOL enabled = False;
  if (x.dpmsInfo(display, &level, &enabled) == 0 || !enabled) return;
  x.dpmsDisable(display);
  x.dpmsEnable(display);
  x.dpmsForceLevel(display, DPMSModeOn);
}

}  // namespace

void ResetXServerSaver() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return;  // no X display: the library is never loaded
  const TXLibrary& x = TXLibrary::Get();
  if (!x.Loaded()) return;
  Display* display = x.openDisplay(nullptr);  // unreachable: nothing to do
  if (display == nullptr) return;
  // A lost connection makes every later call of this display return at once, and ends nothing.
  x.setIOErrorExitHandler(
      display, [](Display*, void*) {}, nullptr);
  x.resetScreenSaver(display);
  WakeDpms(x, display);
  DeactivateXScreenSaver(x, display);
  x.sync(display, False);
  x.closeDisplay(display);
}

}  // namespace zrv::os
