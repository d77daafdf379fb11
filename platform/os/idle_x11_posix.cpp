// The X server's part of the idle-timer reset: the server's own screen saver, DPMS and
// xscreensaver, reached through libxcb loaded at run time (an agent on a Wayland-only or headless
// system never loads it). libxcb, not Xlib: Xlib ends the process when the server goes away in
// the middle of a call (even inside XOpenDisplay, before any handler of the connection can be
// set); libxcb only marks the connection as failed.
#include "platform/os/idle_x11_posix.h"

#include <dlfcn.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/os/env.h"

namespace zrv::os {

namespace {

struct TXcbLibrary {
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_connection_has_error) hasError = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
  decltype(&xcb_get_setup) getSetup = nullptr;
  decltype(&xcb_setup_roots_iterator) rootsIterator = nullptr;
  decltype(&xcb_force_screen_saver) forceScreenSaver = nullptr;
  decltype(&xcb_intern_atom) internAtom = nullptr;
  decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
  decltype(&xcb_query_tree) queryTree = nullptr;
  decltype(&xcb_query_tree_reply) queryTreeReply = nullptr;
  decltype(&xcb_query_tree_children) treeChildren = nullptr;
  decltype(&xcb_query_tree_children_length) treeChildrenLength = nullptr;
  decltype(&xcb_get_property) getProperty = nullptr;
  decltype(&xcb_get_property_reply) getPropertyReply = nullptr;
  decltype(&xcb_send_event) sendEvent = nullptr;
  decltype(&xcb_get_input_focus) getInputFocus = nullptr;
  decltype(&xcb_get_input_focus_reply) getInputFocusReply = nullptr;
  decltype(&xcb_get_extension_data) extensionData = nullptr;
  // From the DPMS library; missing: no DPMS step.
  xcb_extension_t* dpmsId = nullptr;
  decltype(&xcb_dpms_capable) dpmsCapable = nullptr;
  decltype(&xcb_dpms_capable_reply) dpmsCapableReply = nullptr;
  decltype(&xcb_dpms_info) dpmsInfo = nullptr;
  decltype(&xcb_dpms_info_reply) dpmsInfoReply = nullptr;
  decltype(&xcb_dpms_enable) dpmsEnable = nullptr;
  decltype(&xcb_dpms_disable) dpmsDisable = nullptr;
  decltype(&xcb_dpms_force_level) dpmsForceLevel = nullptr;

  bool Loaded() const {
    return connect && hasError && disconnect && getSetup && rootsIterator && forceScreenSaver &&
           internAtom && internAtomReply && queryTree && queryTreeReply && treeChildren &&
           treeChildrenLength && getProperty && getPropertyReply && sendEvent && getInputFocus &&
           getInputFocusReply && extensionData;
  }
  bool HasDpms() const {
    return dpmsId && dpmsCapable && dpmsCapableReply && dpmsInfo && dpmsInfoReply && dpmsEnable &&
           dpmsDisable && dpmsForceLevel;
  }

  // Loaded once from the resetter's thread, never unloaded.
  static const TXcbLibrary& Get() {
    static const TXcbLibrary library = Load();
    return library;
  }

 private:
  template <typename TSymbol>
  static void Resolve(void* handle, const char* name, TSymbol& symbol) {
    symbol = reinterpret_cast<TSymbol>(dlsym(handle, name));
  }
  static TXcbLibrary Load() {
    TXcbLibrary library;
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr) return library;
    Resolve(xcb, "xcb_connect", library.connect);
    Resolve(xcb, "xcb_connection_has_error", library.hasError);
    Resolve(xcb, "xcb_disconnect", library.disconnect);
    Resolve(xcb, "xcb_get_setup", library.getSetup);
    Resolve(xcb, "xcb_setup_roots_iterator", library.rootsIterator);
    Resolve(xcb, "xcb_force_screen_saver", library.forceScreenSaver);
    Resolve(xcb, "xcb_intern_atom", library.internAtom);
    Resolve(xcb, "xcb_intern_atom_reply", library.internAtomReply);
    Resolve(xcb, "xcb_query_tree", library.queryTree);
    Resolve(xcb, "xcb_query_tree_reply", library.queryTreeReply);
    Resolve(xcb, "xcb_query_tree_children", library.treeChildren);
    Resolve(xcb, "xcb_query_tree_children_length", library.treeChildrenLength);
    Resolve(xcb, "xcb_get_property", library.getProperty);
    Resolve(xcb, "xcb_get_property_reply", library.getPropertyReply);
    Resolve(xcb, "xcb_send_event", library.sendEvent);
    Resolve(xcb, "xcb_get_input_focus", library.getInputFocus);
    Resolve(xcb, "xcb_get_input_focus_reply", library.getInputFocusReply);
    Resolve(xcb, "xcb_get_extension_data", library.extensionData);
    void* dpms = dlopen("libxcb-dpms.so.0", RTLD_NOW | RTLD_LOCAL);
    if (dpms != nullptr) {
      Resolve(dpms, "xcb_dpms_id", library.dpmsId);
      Resolve(dpms, "xcb_dpms_capable", library.dpmsCapable);
      Resolve(dpms, "xcb_dpms_capable_reply", library.dpmsCapableReply);
      Resolve(dpms, "xcb_dpms_info", library.dpmsInfo);
      Resolve(dpms, "xcb_dpms_info_reply", library.dpmsInfoReply);
      Resolve(dpms, "xcb_dpms_enable", library.dpmsEnable);
      Resolve(dpms, "xcb_dpms_disable", library.dpmsDisable);
      Resolve(dpms, "xcb_dpms_force_level", library.dpmsForceLevel);
    }
    return library;
  }
};

// An atom by name; XCB_ATOM_NONE when `onlyIfExists` and nobody made it, or on failure.
xcb_atom_t Atom(const TXcbLibrary& x, xcb_connection_t* c, const char* name, bool onlyIfExists) {
  unsigned length = 0;
  while (name[length] != '\0') ++length;
  xcb_intern_atom_reply_t* reply =
      x.internAtomReply(c, x.internAtom(c, onlyIfExists ? 1 : 0, length, name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The window a running xscreensaver listens on for commands: a child of the root window that
// carries the property _SCREENSAVER_VERSION. XCB_WINDOW_NONE when there is no such window.
xcb_window_t FindXScreenSaver(const TXcbLibrary& x, xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t version = Atom(x, c, "_SCREENSAVER_VERSION", true);
  if (version == XCB_ATOM_NONE) return XCB_WINDOW_NONE;  // no xscreensaver has run here
  xcb_query_tree_reply_t* tree = x.queryTreeReply(c, x.queryTree(c, root), nullptr);
  if (tree == nullptr) return XCB_WINDOW_NONE;
  const xcb_window_t* children = x.treeChildren(tree);
  const int count = x.treeChildrenLength(tree);
  xcb_window_t found = XCB_WINDOW_NONE;
  for (int i = 0; i < count && found == XCB_WINDOW_NONE; ++i) {
    xcb_get_property_reply_t* property = x.getPropertyReply(
        c, x.getProperty(c, 0, children[i], version, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    if (property != nullptr && property->type != XCB_ATOM_NONE) found = children[i];
    std::free(property);
  }
  std::free(tree);
  return found;
}

// The command xscreensaver-command -deactivate sends: "pretend there has just been user activity".
void DeactivateXScreenSaver(const TXcbLibrary& x, xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t window = FindXScreenSaver(x, c, root);
  if (window == XCB_WINDOW_NONE) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom(x, c, "SCREENSAVER", false);
  event.data.data32[0] = Atom(x, c, "DEACTIVATE", false);
  x.sendEvent(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

// What `xset dpms force on` does after `xset -dpms; xset +dpms`: the monitor on, its timers
// restarted. Only where the server has DPMS and it is enabled (forcing a level needs that).
void WakeDpms(const TXcbLibrary& x, xcb_connection_t* c) {
  if (!x.HasDpms()) return;
  const xcb_query_extension_reply_t* extension = x.extensionData(c, x.dpmsId);
  if (extension == nullptr || !extension->present) return;  // a request would close the link
  xcb_dpms_capable_reply_t* capable = x.dpmsCapableReply(c, x.dpmsCapable(c), nullptr);
  const bool isCapable = capable != nullptr && capable->capable;
  std::free(capable);
  if (!isCapable) return;
  xcb_dpms_info_reply_t* info = x.dpmsInfoReply(c, x.dpmsInfo(c), nullptr);
  const bool enabled = info != nullptr && info->state;
  std::free(info);
  if (!enabled) return;
  x.dpmsDisable(c);
  x.dpmsEnable(c);
  x.dpmsForceLevel(c, XCB_DPMS_DPMS_MODE_ON);
}

}  // namespace

void ResetXServerSaver() {
  const std::string display = EnvText("DISPLAY");
  if (display.empty()) return;  // no X display: the library is never loaded
  const TXcbLibrary& x = TXcbLibrary::Get();
  if (!x.Loaded()) return;
  int screen = 0;
  xcb_connection_t* c = x.connect(display.c_str(), &screen);  // named: libxcb reads no variable
  // A connection that failed, or fails later, makes every call return at once, with no reply.
  if (x.hasError(c) == 0) {
    xcb_screen_iterator_t roots = x.rootsIterator(x.getSetup(c));
    for (int i = 0; i < screen && roots.rem > 0; ++i) {
      --roots.rem;
      ++roots.data;
    }
    x.forceScreenSaver(c, XCB_SCREEN_SAVER_RESET);
    WakeDpms(x, c);
    if (roots.rem > 0) DeactivateXScreenSaver(x, c, roots.data->root);
    // A round trip: the server has taken every request above before the link is closed.
    std::free(x.getInputFocusReply(c, x.getInputFocus(c), nullptr));
  }
  x.disconnect(c);  // also frees a connection that failed
}

}  // namespace zrv::os
