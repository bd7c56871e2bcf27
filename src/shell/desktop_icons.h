#ifndef TARVEL_SHELL_DESKTOP_ICONS_H_
#define TARVEL_SHELL_DESKTOP_ICONS_H_

#include <span>
#include <string_view>

namespace tarvel::shell {

// The icon's name in an icon theme ("<name>.png" under hicolor/<N>x<N>/apps).
inline constexpr char kIconName[] = "tarvel-sync-agent";

// One square PNG of the application icon, compiled into the binary so that
// the tray works wherever the executable runs from.
struct EmbeddedIcon {
  int size;              // pixels per side
  std::string_view png;  // the file's bytes
};

// Every size found under share/icons/hicolor at build time, smallest first.
std::span<const EmbeddedIcon> EmbeddedIcons();

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_DESKTOP_ICONS_H_
