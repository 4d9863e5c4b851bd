// The words of a WiFly command line, as the module reads them: runs of bytes between
// spaces. Shared by the module model and the trace's redaction, so that both see the
// same words in a line.
#pragma once

#include <stddef.h>

#include <string_view>
#include <vector>

namespace sim {

inline std::vector<std::string_view> command_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace sim
