/*
 * Cuts a scenario line into bare and quoted words, reads numbers from them and tests text against
 * quoted patterns. split_words builds the pattern of each quoted word, and Pattern::matches relies
 * on the way it cuts the pieces. The other helpers take words that are already split. A message
 * comes back empty on success, while a number that can't be read comes back as no value.
 */
#include "sim/program/scenario_words.h"

#include <charconv>

#include "sim/program/shown_text.h"

namespace sim::program {

std::string split_words(std::string_view line, std::vector<Word>& words)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size() || line[i] == '#')
            return "";
        const size_t start = i;
        Word word;
        if (line[i] == '"') {
            word.quoted = true;
            std::string piece;
            bool closed = false;
            for (++i; i < line.size() && !closed; ++i) {
                const char c = line[i];
                if (c == '"') {
                    closed = true;
                } else if (c == '*') {
                    // A star ends the current piece even when that is empty, so n stars give n + 1
                    // pieces: "a*b" gives "a" and "b", and a lone star gives two empty pieces,
                    // which fit any text.
                    word.pattern.pieces.push_back(std::move(piece));
                    piece.clear();
                } else if (c == '\\') {
                    // A backslash at the end of the line yields '\0' here and is refused like any
                    // other bad escape.
                    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
                    if (next != '"' && next != '\\' && next != '*')
                        return "in a quoted text, '\\' goes before \", \\ or * only";
                    piece += next;
                    // Steps over the escaped character, so that an escaped quote doesn't close the
                    // text and an escaped star doesn't split it.
                    ++i;
                } else {
                    piece += c;
                }
            }
            if (!closed)
                return "a quoted text has no closing '\"'";
            word.pattern.pieces.push_back(std::move(piece));
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#')
                return "a blank must follow a quoted text";
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#')
                ++i;
        }
        // A view into `line`, not a copy: the caller's line must outlive the words.
        word.text = line.substr(start, i - start);
        words.push_back(std::move(word));
    }
    return "";
}

std::optional<uint64_t> parse_number(std::string_view text, bool* too_big)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // On overflow from_chars still moves `end` past all the digits, which tells a number that is
    // too big from one with other characters after it.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
        if (too_big)
            *too_big = true;
        return UINT64_MAX;  // a number, too big for anything
    }
    // Refuses partly read text: "12s" stops at the 's', and "-5" doesn't start at all.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<uint64_t> parse_count(const Word& word, uint64_t most)
{
    const auto n = word.quoted ? std::nullopt : parse_number(word.text);
    if (!n || *n > most)
        return std::nullopt;
    return n;
}

std::string count_error(const std::vector<Word>& w, size_t count, const char* usage)
{
    if (w.size() == count)
        return "";
    if (w.size() > count)
        return "unexpected " + shown_word(w[count].text) + " (usage: " + usage + ")";
    return std::string("missing argument (usage: ") + usage + ")";
}

bool Pattern::matches(std::string_view text) const
{
    if (pieces.empty())
        return true;
    if (pieces.size() == 1)
        return text == pieces[0];
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    // The length test keeps the first and last pieces from sharing characters: "ab*ba" must not
    // match "aba", which has 3 characters where 4 are needed.
    if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last))
        return false;
    std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        // Taking the earliest find leaves the most text for later pieces, so no backtracking is
        // needed. For "a*b*c" on "axbyc" the middle is "xby"; 'b' is found at 1 and "y" remains.
        const size_t at = middle.find(pieces[i]);
        if (at == std::string_view::npos)
            return false;
        middle.remove_prefix(at + pieces[i].size());
    }
    return true;
}

}  // namespace sim::program
