# Writes a C++ source that holds the dashboard's files as byte arrays.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -DFILES=index.html,app.js,... -P Embed.cmake
# index.html is served at "/", every other file at "/" followed by its name.

string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  get_filename_component(extension "${name}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(content_type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(content_type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(content_type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(content_type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type for dashboard file ${name}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()

  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty; the size excludes it.
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table
    "    {\"${path}\", \"${content_type}\", AsText(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from the dashboard's files by Embed.cmake; do not edit.
#include <array>
#include <string_view>

#include \"halsim/Dashboard.h\"

namespace halsim::dashboard {
namespace {

${arrays}
std::string_view AsText(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::span<const File> GetFiles() {
  static const std::array<File, ${index}> files{{
${table}  }};
  return files;
}

}  // namespace halsim::dashboard
")

file(WRITE "${OUTPUT}" "${source}")
