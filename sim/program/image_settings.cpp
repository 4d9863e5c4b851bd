/*
 * Finds the digest text among an image's bytes and compares it, setting by setting, with the one
 * compiled into this program. Both texts are split into name and hash pairs, which are compared in
 * both directions. The pairs are views into the caller's text, so that text must outlive them;
 * only the returned message is a copy.
 */
#include "sim/program/image_settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "corvane_settings.h"

namespace sim::program {
namespace {

constexpr std::string_view kMark = "corvane-settings-digest:";

using Digests = std::vector<std::pair<std::string_view, std::string_view>>;

// "NAME=hash" words after the mark, in the settings' order, up to the text's end (its NUL
// in an image).
Digests digests(std::string_view text)
{
    Digests out;
    text = text.substr(0, text.find('\0'));
    size_t pos = 0;
    while (pos < text.size()) {
        // Without a further space, find gives npos and min turns it into the text's end; pos then
        // passes the end and the loop stops.
        const size_t end = std::min(text.find(' ', pos), text.size());
        const std::string_view word = text.substr(pos, end - pos);
        if (const size_t eq = word.find('='); eq != std::string_view::npos)
            out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        pos = end + 1;
    }
    return out;
}

// Each setting of `a` that `b` holds with another hash or not at all.
void differing(const Digests& a, const Digests& b, std::vector<std::string_view>& out)
{
    // Run once each way. With ours "A=1 B=2" and theirs "A=1 B=3 C=4", the first pass adds B; the
    // second meets B again, skips it as already listed, and adds C.
    for (const auto& [name, hash] : a) {
        const auto it = std::find_if(b.begin(), b.end(), [&](const auto& other) { return other.first == name; });
        if ((it == b.end() || it->second != hash) && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
}

}  // namespace

std::string settings_mismatch(std::string_view image, std::string_view own_digest)
{
    const size_t at = image.find(kMark);
    if (at == std::string_view::npos)
        return "";
    const auto theirs = digests(image.substr(at + kMark.size()));
    // The own digest starts with the mark too. The min keeps substr from throwing when that text
    // is shorter than the mark.
    const auto ours = digests(own_digest.substr(std::min(own_digest.size(), kMark.size())));
    std::vector<std::string_view> differ;
    differing(ours, theirs, differ);
    differing(theirs, ours, differ);
    if (differ.empty())
        return "";
    std::string names;
    for (const std::string_view name : differ)
        names += (names.empty() ? "" : ", ") + std::string(name);
    return "built from other settings than this corvane-sim (" + names + (differ.size() == 1 ? " differs" : " differ") +
           "): build both from one settings file";
}

std::string image_settings_mismatch(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return settings_mismatch(bytes, CORVANE_SETTINGS_DIGEST);
}

}  // namespace sim::program
