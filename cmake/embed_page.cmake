# Writes OUTPUT, a C++ source that holds the board page's files (sim/serve/page_files.h):
#   cmake -DOUTPUT=... -DPAGE_DIR=... -P embed_page.cmake
# Each file becomes an array of its bytes, so that any byte of it passes unchanged.
# Each file's name and media type; every one is UTF-8 text.
set(_files
  "index.html|text/html"
  "board.css|text/css"
  "board.js|text/javascript")
set(_arrays "")
set(_entries "")
set(_n 0)
foreach(_file IN LISTS _files)
  string(REPLACE "|" ";" _parts "${_file}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _type)
  file(READ ${PAGE_DIR}/${_name} _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _arrays "const char kFile${_n}[] = {${_bytes} 0};\n")
  string(APPEND _entries "    {\"/${_name}\", \"${_type}; charset=utf-8\", std::string_view(kFile${_n}, ${_size})},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
"// Made by cmake/embed_page.cmake from sim/serve/page/: do not edit.
#include \"sim/serve/page_files.h\"

namespace sim::serve {
namespace {

${_arrays}
const PageFile kFiles[] = {
${_entries}};

}  // namespace

const PageFile* page_files(size_t& count)
{
    count = sizeof kFiles / sizeof kFiles[0];
    return kFiles;
}

}  // namespace sim::serve
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
