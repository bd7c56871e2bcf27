# Writes OUTPUT, a C++ file defining EmbeddedIcons() over the application
# icon's PNG files, ICONS: "<size>=<path>" entries separated by "|".
string(REPLACE "|" ";" ICONS "${ICONS}")
set(body "")
set(entries "")
set(index 0)
foreach(entry IN LISTS ICONS)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 size)
  list(GET parts 1 path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char kIcon${index}[] = {${bytes}};\n")
  string(APPEND entries "    {${size}, {reinterpret_cast<const char*>(kIcon${index}), ${length}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from share/icons; do not edit.
#include \"shell/desktop_icons.h\"

namespace tarvel::shell {
namespace {
${body}
const EmbeddedIcon kIcons[] = {
${entries}};
}  // namespace

std::span<const EmbeddedIcon> EmbeddedIcons() { return kIcons; }

}  // namespace tarvel::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
