# Writes OUTPUT, a C++ file defining EmbeddedMigrations() over every file of
# the folder MIGRATIONS_DIR (no filter on the extension).
file(GLOB files RELATIVE ${MIGRATIONS_DIR} ${MIGRATIONS_DIR}/*)
list(SORT files)
set(body "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${MIGRATIONS_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the migrations folder; do not edit.
#include \"storage/migrate.h\"

namespace tarvel::storage {
namespace {
${body}
constexpr MigrationFile kMigrations[] = {
${entries}};
}  // namespace

std::span<const MigrationFile> EmbeddedMigrations() { return kMigrations; }

}  // namespace tarvel::storage
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
