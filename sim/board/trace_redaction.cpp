#include "sim/board/trace_redaction.h"

#include <ctype.h>

#include <algorithm>

#include "corvane_settings.h"
#include "sim/board/command_words.h"
#include "sim/board/smtp_relay.h"

namespace sim::trace {
namespace {

constexpr std::string_view kHidden = "***";

// The module takes any unambiguous prefix of a keyword; any prefix counts here.
bool abbreviates(std::string_view word, std::string_view keyword)
{
    return !word.empty() && word.size() <= keyword.size() && keyword.substr(0, word.size()) == word;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_auth_login(const std::vector<std::string_view>& w)
{
    return w.size() >= 2 && equals_nocase(w[0], "AUTH") && equals_nocase(w[1], "LOGIN");
}

// Whether `line` is a line of an SMTP reply: a code of three digits, alone or followed by
// a space or a hyphen. Noise that merely begins with a digit is none.
bool is_reply_line(std::string_view line)
{
    const auto digit = [&](size_t i) { return isdigit(static_cast<unsigned char>(line[i])) != 0; };
    return line.size() >= 3 && digit(0) && digit(1) && digit(2) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

std::string Uart3Redaction::filter(bool from_chip, std::string_view bytes)
{
    std::string out;
    for (const char c : bytes)
        byte(from_chip, c, out);
    return out;
}

void Uart3Redaction::byte(bool from_chip, char c, std::string& out)
{
    Direction& d = directions_[from_chip ? 1 : 0];
    if (c == '\r' || c == '\n') {
        d.hiding = false;
        line_ended(from_chip);
        out += c;
        return;
    }
    // The escape to command mode ends the login, whose payloads are base64 (no '$'): a
    // relay that closed mid-login sends no reply that would end it.
    if (from_chip && in_login_ && d.line.empty() && c == '$')
        in_login_ = false;
    if (!d.hiding && from_chip && in_login_ && d.line.empty()) {
        d.hiding = true;  // a whole line of the login
        d.line = kHidden;
        out += kHidden;
    }
    if (d.hiding)
        return;
    d.line += c;
    out += c;
    if (from_chip && d.line == "$$$") {
        d.line.clear();  // the escape to command mode is no part of the next line
        return;
    }
    if (secret_follows(from_chip)) {
        d.hiding = true;
        d.line += kHidden;
        out += kHidden;
    }
}

// Whether the line so far ends where a secret begins: after "set wlan phrase " (a module
// prompt may come first on the same line) or after "AUTH LOGIN ".
bool Uart3Redaction::secret_follows(bool from_chip) const
{
    const std::string& line = directions_[from_chip ? 1 : 0].line;
    if (line.empty() || line.back() != ' ')
        return false;
    const auto w = command_words(line);
    const size_t n = w.size();
    if (n >= 3 && abbreviates(w[n - 3], "set") && abbreviates(w[n - 2], "wlan") && abbreviates(w[n - 1], "phrase"))
        return true;
    return from_chip && n == 2 && is_auth_login(w);
}

void Uart3Redaction::line_ended(bool from_chip)
{
    Direction& d = directions_[from_chip ? 1 : 0];
    const std::string line = std::move(d.line);
    d.line.clear();
    if (line.empty())
        return;
    if (from_chip && is_auth_login(command_words(line))) {
        in_login_ = true;
    } else if (!from_chip && in_login_ && is_reply_line(line) && line.compare(0, 3, "334") != 0) {
        in_login_ = false;  // 235, 535 ...: the login exchange is over
    }
}

void KnownSecrets::add_login(std::string_view user_b64, std::string_view password_b64)
{
    for (const std::string_view b64 : {user_b64, password_b64}) {
        add(std::string(b64));
        std::string plain;
        if (smtp::base64_decode(b64, plain))
            add(std::move(plain));
    }
}

void KnownSecrets::add_pass_phrase(std::string_view phrase)
{
    std::string as_sent(phrase);
    std::replace(as_sent.begin(), as_sent.end(), ' ', '$');
    add(std::string(phrase));
    add(std::move(as_sent));
}

void KnownSecrets::add(std::string value)
{
    if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end())
        return;
    const auto longer = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
    values_.insert(std::upper_bound(values_.begin(), values_.end(), value, longer), std::move(value));
}

std::string KnownSecrets::hide(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto at = [&](const std::string& v) { return text.compare(i, v.size(), v) == 0; };
        if (const auto found = std::find_if(values_.begin(), values_.end(), at); found != values_.end()) {
            out += kHidden;
            i += found->size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

KnownSecrets& known_secrets()
{
    static KnownSecrets secrets = [] {
        KnownSecrets s;
        s.add_login(SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT);
        s.add_pass_phrase(WLAN_PWD_TEXT);
        return s;
    }();
    return secrets;
}

Record with_secrets_hidden(const Record& record)
{
    const KnownSecrets& secrets = known_secrets();
    Record shown = record;
    for (std::string* text : {&shown.name, &shown.text, &shown.from, &shown.to, &shown.subject})
        *text = secrets.hide(*text);
    for (auto& [name, value] : shown.headers) {
        name = secrets.hide(name);
        value = secrets.hide(value);
    }
    return shown;
}

}  // namespace sim::trace
