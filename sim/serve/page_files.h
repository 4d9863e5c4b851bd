// The board page's static files, built into the program (sim/serve/page/): the page needs
// nothing from elsewhere, and no file is read at run time.
#pragma once

#include <stddef.h>

#include <string_view>

namespace sim::serve {

struct PageFile {
    std::string_view path;          // "/board.js"
    std::string_view content_type;  // "text/javascript; charset=utf-8"
    std::string_view bytes;
};

// Every file of the page; "/" serves "/index.html".
const PageFile* page_files(size_t& count);

}  // namespace sim::serve
