#ifndef TARVEL_PLATFORM_AUTOSTART_H_
#define TARVEL_PLATFORM_AUTOSTART_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::platform {

// The file name of the agent's entry in the desktop's autostart folder.
inline constexpr char kAutostartFileName[] = "tarvel-sync-agent.desktop";

// $XDG_CONFIG_HOME/autostart/tarvel-sync-agent.desktop, or
// $HOME/.config/autostart/tarvel-sync-agent.desktop when XDG_CONFIG_HOME is
// unset, empty or relative. Fails when HOME is needed but unset, empty or
// relative.
base::Result<std::string> AutostartPath();
// The same rule over given variable values (empty means unset).
base::Result<std::string> AutostartPathFrom(std::string_view xdg_config_home,
                                            std::string_view home);

// The value of an Exec key that runs `program` without arguments, exactly as
// it is written in a desktop file: quoted when it holds a reserved character
// (space, quote, backslash, $, ...), "%" doubled, and the file's own escapes
// (\\, \n, \t, \r) applied on top. Fails for a path that is not UTF-8 or
// holds another control character, which a desktop file cannot carry.
base::Result<std::string> DesktopExecValue(std::string_view program);

// The whole autostart entry that starts `program` at login.
base::Result<std::string> AutostartEntry(std::string_view program);

// Enabled: writes the entry for `program` (the agent's executable, an
// absolute path) to AutostartPath(), creating the folder (0700) when needed;
// the file (0644) is written beside it and renamed into place. Disabled:
// removes the entry; a missing one is fine.
base::Status SetAutostart(bool enabled, std::string_view program);

// Whether the entry exists and is not switched off in it (Hidden=true or
// X-GNOME-Autostart-enabled=false, as desktop settings tools write). False
// when the path cannot be resolved or the file read.
bool IsAutostartEnabled();

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_AUTOSTART_H_
