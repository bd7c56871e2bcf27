#ifndef TARVEL_SHELL_DESKTOP_H_
#define TARVEL_SHELL_DESKTOP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

// The agent's presence on the user's desktop: one web-view window on the UI
// bridge, a tray icon with its menu, and the native folder dialog. This
// header is all the rest of the agent sees of it; the toolkit (GTK, WebKitGTK
// and Ayatana AppIndicator) stays behind it, in the shell_desktop library.
//
// Threads: OpenDesktop, OpenWindow, AddTray, Run and the destructor belong to
// one thread, the loop's (the entry thread). Quit, ShowWindow,
// SetPauseChecked and ChooseFolder may be called from any thread; they reach
// the toolkit through its main loop.
//
//   TARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Desktop> desktop, OpenDesktop());
//   TARVEL_RETURN_IF_ERROR(desktop->OpenWindow({.url = server->LaunchURL(), ...}));
//   TARVEL_RETURN_IF_ERROR(desktop->AddTray({...}));
//   TARVEL_RETURN_IF_ERROR(desktop->Run());  // until "Quit" or Quit()
namespace tarvel::shell {

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Behind the window's content and the page's own background.
  uint8_t red = 255, green = 255, blue = 255, alpha = 255;
  // The first page: the bridge's launch address. Secret: never logged.
  std::string url;
  // "http://127.0.0.1:<port>": the only origin the window shows; any other
  // address goes to the user's browser (http, https, mailto) or nowhere.
  std::string origin;
  bool resizable = true;
  bool decorated = true;  // false: no title bar or border
  // Closing hides the window where a tray icon can show it again, and
  // minimises it where none can; false: a close is refused and it stays.
  bool close_hides = true;
  // When set, this well-known name on the user's session bus is owned for
  // the window's life, and a second start's AskWindowToShow brings the
  // window forward.
  std::string bus_name;
  // Called on the loop's thread whenever the page has finished loading.
  std::function<void()> loaded;
};

struct TrayOptions {
  // The indicator's id on the session bus ("tarvel-sync-agent").
  std::string id;
  std::string label;
  // Menu texts, top to bottom: show the window, the pause check item (off at
  // start), then a separator and quit.
  std::string open_item;
  std::string pause_item;
  std::string quit_item;
  // Called with the pause item's new state after each click. Runs on a
  // thread of the desktop's own, one call at a time in click order, so a slow
  // engine never blocks the window; never on the loop's thread.
  std::function<void(bool checked)> pause_toggled;
  // Where the icon files are written for the tray host to read:
  // <icon_dir>/hicolor/<N>x<N>/apps/<icon name>.png. Made with mode 0700.
  std::string icon_dir;
};

struct FolderChoice {
  std::string title;
  bool can_create_folders = true;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows the window on `options.url`. Closing the window only hides or
  // minimises it.
  virtual base::Status OpenWindow(const WindowOptions& options) = 0;
  // Puts the icon and its menu into the tray. "Open" shows the window,
  // "Quit" quits; the pause item calls `pause_toggled`.
  virtual base::Status AddTray(const TrayOptions& options) = 0;

  // Runs the event loop on the calling thread until Quit. Fails without
  // running when called from another thread than OpenDesktop's or twice.
  // On return no tray callback runs any more and none is pending.
  virtual base::Status Run() = 0;

  // Makes Run return; also before Run starts (Run then returns at once).
  virtual void Quit() = 0;
  // Shows the window and brings it to the front.
  virtual void ShowWindow() = 0;
  // Sets the tray's pause item to `checked` without calling pause_toggled:
  // the pause was changed elsewhere (the window). Nothing without a tray.
  virtual void SetPauseChecked(bool checked) = 0;
  // Shows the folder dialog (the desktop portal's where one runs) and waits
  // for the user: the chosen folder's path, or "" when they cancelled. When
  // `ctx` ends first the dialog is closed and ctx's error returned; when the
  // loop stops first, an error. Never call it from the loop's thread.
  virtual base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                                 const FolderChoice& choice) = 0;
};

// Asks the window of the agent that owns `bus_name` on the user's session
// bus to come forward, handing on this start's startup notification id
// (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN; "" for none); an error when
// no such agent answers. Needs no display of its own.
base::Status AskWindowToShow(const std::string& bus_name, const std::string& startup_id);

// Connects to the display named by the environment (DISPLAY or
// WAYLAND_DISPLAY). An error when it cannot be opened; call it on the thread
// that will run the loop.
base::Result<std::unique_ptr<Desktop>> OpenDesktop();

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_DESKTOP_H_
