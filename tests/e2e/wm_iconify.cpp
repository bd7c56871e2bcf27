// Apart from the tests: Xlib's macros (None, Status, True) clash with C++
// names elsewhere.
#include "tests/e2e/wm_iconify.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace tarvel::e2e {
namespace {

void SetWmState(Display* d, Window window, long state) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long value[2] = {state, 0};  // the state and no icon window
  XChangeProperty(d, window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value), 2);
  XFlush(d);
}

}  // namespace

IconifyingWindowManager::IconifyingWindowManager(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  // Substructure notify on the root window: a client's WM_CHANGE_STATE is
  // sent there with that mask, and children's map events arrive with it.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  started_ = true;
  thread_ = std::thread([this, d] { Run(d); });
}

IconifyingWindowManager::~IconifyingWindowManager() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int IconifyingWindowManager::IconifyRequests(unsigned long window) {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.count(window));
}

void IconifyingWindowManager::Run(void* display) {
  Display* d = static_cast<Display*>(display);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  std::set<Window> iconic;
  while (!stop_) {
    if (XPending(d) == 0) {
      pollfd fd{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
      poll(&fd, 1, 100);  // wakes now and then to see whether to stop
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == change_state &&
        event.xclient.data.l[0] == IconicState) {
      const Window window = event.xclient.window;
      {
        std::lock_guard lock(mu_);
        requests_.insert(window);
      }
      iconic.insert(window);
      SetWmState(d, window, IconicState);
      XUnmapWindow(d, window);
      XFlush(d);
    } else if (event.type == MapNotify && iconic.erase(event.xmap.window) > 0) {
      SetWmState(d, event.xmap.window, NormalState);
    }
  }
  XCloseDisplay(d);
}

}  // namespace tarvel::e2e
