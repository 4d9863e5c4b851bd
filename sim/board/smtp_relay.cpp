/*
 * Plays the mail server at the far end of the module's TCP link, as an SMTP dialogue in virtual
 * time. send() gathers the client's bytes into lines and hands them to command(), auth_line() or
 * data_line(), depending on the session's state. Answers go through reply(), which schedules one
 * pending event; a client that sends before it has fired loses the session. The final dot leads to
 * accept_message(), which parses the message and stores it once its "250" goes out. A condition
 * fixed at connect() makes chosen steps fail.
 */
#include "sim/board/smtp_relay.h"

#include <ctype.h>

#include <algorithm>
#include <functional>

#include "corvane_settings.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"

namespace sim {
namespace {

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && upper(a) == upper(b); }

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view skip_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// A control byte in a client's word: such a word never comes back in a reply line.
bool has_control_byte(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// "<address>" optionally followed by parameters; false when the brackets are missing.
bool parse_path(std::string_view text, std::string& address)
{
    // With "<a@b> BODY=7BIT" the address is "a@b". "<>" succeeds with an empty address, which
    // mail() takes as a sender and RCPT refuses by its own test. On failure `address` keeps its
    // old value.
    text = skip_spaces(text);
    if (text.empty() || text.front() != '<')
        return false;
    const size_t close = text.find('>');
    if (close == std::string_view::npos)
        return false;
    const std::string_view inside = text.substr(1, close - 1);
    if (inside.find_first_of("<> \t") != std::string_view::npos)
        return false;
    if (has_control_byte(inside))
        return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ' ')
        return false;
    address.assign(inside);
    return true;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

void append_latin1(std::string& out, std::string_view bytes)
{
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two UTF-8 bytes for 0x80 to 0xFF: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
            // 0x29).
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One encoded word "=?charset?enc?text?=" at the start of `text`: its length, or 0.
size_t decode_word(std::string_view text, std::string& out)
{
    if (text.substr(0, 2) != "=?")
        return 0;
    // In "=?UTF-8?Q?a_b?=" q1 is 7, the encoding letter stands at 8, the payload runs from 10 to
    // just before `end` at 13, and the length returned is 15.
    const size_t q1 = text.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?')
        return 0;
    // The search starts behind the third '?', or the "?=" in "?Q?=41" would pass for the end of
    // the word.
    const size_t end = text.find("?=", q1 + 3);
    if (end == std::string_view::npos)
        return 0;
    std::string charset = upper(text.substr(2, q1 - 2));
    if (const size_t star = charset.find('*'); star != std::string::npos)
        charset.resize(star);  // RFC 2231 language suffix
    const char enc = static_cast<char>(toupper(static_cast<unsigned char>(text[q1 + 1])));
    const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
    std::string bytes;
    if (enc == 'B') {
        // A payload that does not decode makes this no encoded word at all; the caller keeps its
        // characters as plain text.
        if (!smtp::base64_decode(payload, bytes))
            return 0;
    } else if (enc == 'Q') {
        for (size_t i = 0; i < payload.size(); ++i) {
            const char c = payload[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=' && i + 2 < payload.size() && hex_value(payload[i + 1]) >= 0 &&
                       hex_value(payload[i + 2]) >= 0) {
                bytes += static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2]));
                i += 2;
            } else {
                bytes += c;
            }
        }
    } else {
        return 0;
    }
    if (charset == "ISO-8859-1" || charset == "LATIN1")
        append_latin1(out, bytes);
    else
        out += bytes;
    return end + 2;
}

}  // namespace

namespace smtp {

bool base64_decode(std::string_view text, std::string& out)
{
    out.clear();
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0)
            return false;
        // Old bits shifted out of the top of acc do no harm, as fewer than 8 are still owed. "TWE"
        // gives 'M' when bits reaches 12, 'a' when it reaches 10, and leaves 2 over.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return bits < 6;  // one leftover character cannot be a whole byte
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left: "M" is 0x4D0000, its top six bits, 19, give 'T', the next six, 16, give 'Q',
    // hence "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string decode_quoted_printable(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            // With the loop's own ++i this passes all three characters, so the two lines join.
            i += 2;  // soft line break
        } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += '=';
        }
    }
    return out;
}

std::string decode_header_words(std::string_view value)
{
    std::string out;
    std::string gap;           // blanks since the last encoded word
    bool after_word = false;   // blanks between two encoded words are dropped
    size_t i = 0;
    // "A =?UTF-8?Q?b?= =?UTF-8?Q?c?= d" becomes "A bc d": the blank between the two words is
    // dropped, while those next to plain text wait in `gap` and are written before what follows.
    while (i < value.size()) {
        std::string word;
        if (const size_t n = decode_word(value.substr(i), word); n > 0) {
            if (!after_word)
                out += gap;
            gap.clear();
            out += word;
            after_word = true;
            i += n;
            continue;
        }
        const char c = value[i++];
        if (c == ' ' || c == '\t') {
            gap += c;
            continue;
        }
        out += gap;
        gap.clear();
        out += c;
        after_word = false;
    }
    out += gap;
    return out;
}

}  // namespace smtp

SmtpRelay::SmtpRelay() : host_name_(SMTP_HOST_TEXT), port_(SMTP_PORT), login_{SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT} {}

// The scheduled callbacks hold `this`, so the one still pending must go before the object does.
SmtpRelay::~SmtpRelay() { cancel(pending_reply_); }

void SmtpRelay::set_address(std::string host_name, uint16_t port)
{
    host_name_ = std::move(host_name);
    port_ = port;
}

std::string SmtpRelay::resolve(std::string_view name)
{
    return iequals(name, host_name_) ? std::string(kAddress) : std::string();
}

bool SmtpRelay::connect(std::string_view address, uint16_t port, RelayLink& link)
{
    if (condition_ == Condition::Unreachable || address != kAddress || port != port_)
        return false;
    end_session();
    link_ = &link;
    // The session keeps the condition it started with; changing condition_ later affects the next
    // connect().
    session_condition_ = condition_;
    replies_.clear();
    reply("220 " + host_name_ + " ESMTP Postfix\r\n", kGreetingDelay);
    return true;
}

void SmtpRelay::close() { end_session(); }

// Drops the session without telling the link; a caller that owes it a relay_closed() saves the
// pointer first. replies_ and messages_ are left alone.
void SmtpRelay::end_session()
{
    cancel(pending_reply_);
    pending_reply_ = 0;
    link_ = nullptr;
    closing_ = false;
    silent_ = false;
    ehlo_ = helo_ = false;
    auth_ = Auth::None;
    auth_user_.clear();
    line_.clear();
    reset_transaction();
}

void SmtpRelay::reset_transaction()
{
    mail_ = false;
    in_data_ = false;
    current_ = SmtpMessage{};
}

// Records and schedules one answer. The text enters replies_ now, not when it goes out, so send()
// has to take it back if it cancels the event. `on_sent` runs only if the event fires with the
// link still there.
void SmtpRelay::reply(std::string text, uint64_t delay, bool close_after, std::function<void()> on_sent)
{
    replies_.push_back(text);
    if (close_after)
        closing_ = true;
    const uint64_t wait = session_condition_ == Condition::Slow ? slow_delay_ : delay;
    pending_reply_ = schedule_in(wait, [this, text = std::move(text), close_after, on_sent = std::move(on_sent)] {
        // Cleared before the bytes are passed on: if the client answers from within relay_bytes(),
        // send() must not find this reply still pending.
        pending_reply_ = 0;
        RelayLink* link = link_;
        if (!link)
            return;
        if (on_sent)
            on_sent();
        link->relay_bytes(text);
        if (close_after) {
            // Ending the session first lets a connect() made from within relay_closed() start a
            // session that is not wiped afterwards.
            end_session();
            link->relay_closed();
        }
    });
}

void SmtpRelay::send(std::string_view bytes)
{
    for (const char c : bytes) {
        if (!link_ || closing_ || silent_)
            return;
        // Two NOOP lines in one call fail at the second 'N', because the first line's reply is
        // still due. Message lines owe no reply and may come in bulk, but a byte straight after
        // the final dot cancels the "250" and with it the storing of the message.
        if (pending_reply_) {
            // The client did not wait for the reply it is owed.
            cancel(pending_reply_);
            pending_reply_ = 0;
            // The back of replies_ is the cancelled text: drop_later(), which records none, sets
            // closing_ and so never gets this far.
            replies_.pop_back();  // that reply never goes out
            reply("554 5.5.0 Error: SMTP protocol synchronization\r\n", reply_delay_, true);
            return;
        }
        line_ += c;
        if (c != '\n') {
            // At 4097 characters the line shrinks to its last 1000, still above the 512 that
            // command() allows, so an overlong command is refused all the same.
            if (line_.size() > 4096)
                line_.erase(0, line_.size() - 1000);  // an endless line: keep the tail only
            continue;
        }
        std::string line = std::move(line_);
        line_.clear();
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (in_data_)
            data_line(line);
        else if (auth_ == Auth::WantUser || auth_ == Auth::WantPassword)
            auth_line(line);
        else
            command(line);
    }
}

// Answers a line with one reply, apart from a valid recipient under DropConnection, which gets a
// bare close, and DATA under SilentAfterData. The order of the tests decides which error a line
// with several faults gets.
void SmtpRelay::command(const std::string& line)
{
    const size_t space = line.find(' ');
    const std::string verb = upper(line.substr(0, space));
    const std::string_view args = space == std::string::npos ? std::string_view() : skip_spaces(std::string_view(line).substr(space + 1));
    const uint64_t d = reply_delay_;

    if (line.size() > 512) {
        reply("500 5.5.0 Error: line too long\r\n", d);
    } else if (verb == "EHLO" || verb == "HELO") {
        if (args.empty()) {
            reply("501 5.5.4 Syntax: " + verb + " hostname\r\n", d);
            return;
        }
        // The name is quoted in the refusal below, so this test must come first.
        if (has_control_byte(args)) {
            reply("501 5.5.2 Helo command rejected: Invalid name\r\n", d);
            return;
        }
        // A repeated hello drops an open transaction but keeps the login.
        reset_transaction();
        if (session_condition_ == Condition::RefuseHello) {
            reply("554 5.7.1 <" + std::string(args) + ">: Helo command rejected: Access denied\r\n", d);
            return;
        }
        // Just one of the two is set: after HELO a logged-in client can send MAIL, but AUTH and
        // BODY=8BITMIME are refused.
        ehlo_ = verb == "EHLO";
        helo_ = !ehlo_;
        reply(ehlo_ ? ehlo_reply() : "250 " + host_name_ + "\r\n", d);
    } else if (verb == "AUTH") {
        const size_t sp = args.find(' ');
        const std::string_view mechanism = args.substr(0, sp);
        const std::string_view initial = sp == std::string_view::npos ? std::string_view() : skip_spaces(args.substr(sp + 1));
        if (session_condition_ == Condition::NoAuth)
            reply("503 5.5.1 Error: authentication not enabled\r\n", d);
        else if (!ehlo_)
            reply("503 5.5.1 Error: send EHLO first\r\n", d);
        else if (auth_ == Auth::Done)
            reply("503 5.5.1 Error: already authenticated\r\n", d);
        else if (mail_)
            reply("503 5.5.1 Error: MAIL transaction in progress\r\n", d);
        else if (mechanism.empty())
            reply("501 5.5.4 Syntax: AUTH mechanism\r\n", d);
        else if (!iequals(mechanism, "LOGIN") || session_condition_ == Condition::AuthWithoutLogin)
            reply("504 5.5.4 Unrecognized authentication type\r\n", d);
        else if (initial.empty()) {
            // Without an initial response two more lines follow, user then password; with the
            // encoded user on the AUTH line only the password is asked for.
            auth_ = Auth::WantUser;
            reply("334 VXNlcm5hbWU6\r\n", d);
        } else if (!smtp::base64_decode(initial, auth_user_)) {
            reply("501 5.5.2 Cannot decode response\r\n", d);
        } else {
            auth_ = Auth::WantPassword;
            reply("334 UGFzc3dvcmQ6\r\n", d);
        }
    } else if (verb == "MAIL") {
        mail(args);
    } else if (verb == "RCPT") {
        // No hello test is needed, as mail_ is set only after one. Parameters behind the address
        // are ignored, and a repeated recipient is listed twice.
        std::string address;
        if (!logged_in())
            reply("530 5.7.0 Authentication required\r\n", d);
        else if (!mail_)
            reply("503 5.5.1 Error: need MAIL command\r\n", d);
        else if (!starts_with_nocase(args, "TO:") || !parse_path(args.substr(3), address) || address.empty())
            reply("501 5.5.4 Syntax: RCPT TO:<address>\r\n", d);
        else if (session_condition_ == Condition::DropConnection)
            drop_later(d);
        else if (session_condition_ == Condition::RefuseRecipient)
            reply("550 5.1.1 <" + address + ">: Recipient address rejected: User unknown in virtual mailbox table\r\n", d);
        else {
            current_.recipients.push_back(address);
            reply("250 2.1.5 Ok\r\n", d);
        }
    } else if (verb == "DATA") {
        // Under SilentAfterData a valid DATA gets no reply, and silent_ makes send() swallow what
        // follows until the session ends.
        if (!args.empty())
            reply("501 5.5.4 Syntax: DATA\r\n", d);
        else if (!mail_)
            reply("503 5.5.1 Error: need MAIL command\r\n", d);
        else if (current_.recipients.empty())
            reply("503 5.5.1 Error: need RCPT command\r\n", d);
        else if (session_condition_ == Condition::RefuseData)
            reply("554 5.7.1 Error: DATA command rejected by policy\r\n", d);
        else if (session_condition_ == Condition::SilentAfterData)
            silent_ = true;
        else {
            // Set while the "354" is still on its way; message bytes sent before it goes out meet
            // the pending-reply test in send() and end the session.
            in_data_ = true;
            reply("354 End data with <CR><LF>.<CR><LF>\r\n", d);
        }
    } else if (verb == "RSET") {
        reset_transaction();
        reply("250 2.0.0 Ok\r\n", d);
    } else if (verb == "NOOP") {
        reply("250 2.0.0 Ok\r\n", d);
    } else if (verb == "VRFY") {
        reply("252 2.0.0 Cannot VRFY user\r\n", d);
    } else if (verb == "QUIT") {
        reply("221 2.0.0 Bye\r\n", d, true);
    } else if (line.empty()) {
        reply("500 5.5.2 Error: bad syntax\r\n", d);
    } else {
        reply("502 5.5.2 Error: command not recognized\r\n", d);
    }
}

std::string SmtpRelay::ehlo_reply() const
{
    // "250-" marks a line with more to come, "250 " the last one. What is offered must agree with
    // the tests in command() and mail(), which refuse AUTH, LOGIN or BODY=8BITMIME under the same
    // conditions.
    std::string text = "250-" + host_name_ + "\r\n250-SIZE 10240000\r\n";
    if (session_condition_ != Condition::No8BitMime)
        text += "250-8BITMIME\r\n";
    if (session_condition_ == Condition::AuthWithoutLogin)
        text += "250-AUTH PLAIN CRAM-MD5\r\n";
    else if (session_condition_ != Condition::NoAuth)
        text += "250-AUTH LOGIN\r\n";
    return text + "250-ENHANCEDSTATUSCODES\r\n250 SMTPUTF8\r\n";
}

bool SmtpRelay::logged_in() const { return auth_ == Auth::Done || session_condition_ == Condition::NoAuth; }

void SmtpRelay::mail(std::string_view args)
{
    const uint64_t d = reply_delay_;
    std::string address;
    if (!ehlo_ && !helo_) {
        reply("503 5.5.1 Error: send HELO/EHLO first\r\n", d);
        return;
    }
    if (!logged_in()) {
        reply("530 5.7.0 Authentication required\r\n", d);
        return;
    }
    if (mail_) {
        reply("503 5.5.1 Error: nested MAIL command\r\n", d);
        return;
    }
    // The whole argument is tested for control bytes, not just the address, because a refused
    // parameter is quoted in the "555" reply.
    if (!starts_with_nocase(args, "FROM:") || !parse_path(args.substr(5), address) || has_control_byte(args)) {
        reply("501 5.5.4 Syntax: MAIL FROM:<address>\r\n", d);
        return;
    }
    bool eight_bit = false;
    std::string_view params = skip_spaces(args.substr(args.find('>') + 1));
    while (!params.empty()) {
        // skip_spaces() leaves no blank in front, so `param` has at least one character and the
        // loop ends. In "BODY=7BIT X" the first round passes and the second answers "555" for X.
        const std::string_view param = params.substr(0, params.find(' '));
        params = skip_spaces(params.substr(param.size()));
        const bool offered = session_condition_ != Condition::No8BitMime && ehlo_;
        if (iequals(param, "BODY=8BITMIME") && offered) {
            eight_bit = true;
        } else if (!iequals(param, "BODY=7BIT")) {
            reply("555 5.5.4 Unsupported option: " + std::string(param) + "\r\n", d);
            return;
        }
    }
    if (session_condition_ == Condition::RefuseSender) {
        reply("553 5.7.1 <" + address + ">: Sender address rejected: not owned by user\r\n", d);
        return;
    }
    mail_ = true;
    current_ = SmtpMessage{};
    current_.from = address;
    current_.body_8bitmime = eight_bit;
    reply("250 2.1.0 Ok\r\n", d);
}

void SmtpRelay::drop_later(uint64_t delay)
{
    // Closes without a word to the client: replies_ gets no entry, and closing_ stops send()
    // meanwhile.
    closing_ = true;
    pending_reply_ = schedule_in(delay, [this] {
        pending_reply_ = 0;
        RelayLink* link = link_;
        end_session();
        if (link)
            link->relay_closed();
    });
}

void SmtpRelay::auth_line(const std::string& line)
{
    const uint64_t d = reply_delay_;
    std::string decoded;
    if (line == "*") {
        auth_ = Auth::None;
        reply("501 5.7.0 Authentication aborted\r\n", d);
        return;
    }
    // An empty line decodes to an empty string and counts as an answer. After a failure the client
    // has to start over with AUTH.
    if (!smtp::base64_decode(line, decoded)) {
        auth_ = Auth::None;
        reply("501 5.5.2 Cannot decode response\r\n", d);
        return;
    }
    if (auth_ == Auth::WantUser) {
        auth_user_ = decoded;
        auth_ = Auth::WantPassword;
        reply("334 UGFzc3dvcmQ6\r\n", d);
        return;
    }
    std::string user, password;
    // Both sides are compared decoded, so "TQ" matches "TQ==". Settings that do not decode make
    // `known` false, and no login succeeds.
    const bool known = smtp::base64_decode(login_.user_b64, user) && smtp::base64_decode(login_.password_b64, password);
    if (session_condition_ != Condition::RefuseLogin && known && auth_user_ == user && decoded == password) {
        auth_ = Auth::Done;
        reply("235 2.7.0 Authentication successful\r\n", d);
    } else {
        auth_ = Auth::None;
        reply("535 5.7.8 Error: authentication failed: authentication failure\r\n", d);
    }
}

void SmtpRelay::data_line(const std::string& line)
{
    // A message line holding a lone dot arrives as ".." and does not end the data; it is stored as
    // ".".
    if (line == ".") {
        in_data_ = false;
        accept_message();
        return;
    }
    // Dot-stuffing: a line that begins with '.' was sent with one more.
    current_.data.append(line, !line.empty() && line[0] == '.' ? 1 : 0);
    // send() took off the line end, CR LF or LF alone; writing CR LF for both lets
    // accept_message() search for one form.
    current_.data += "\r\n";
}

void SmtpRelay::accept_message()
{
    // Taken out before reset_transaction() blanks current_; whatever the outcome, the session is
    // then ready for the next MAIL.
    SmtpMessage m = std::move(current_);
    reset_transaction();
    size_t pos = 0;
    bool body_started = false;
    while (pos < m.data.size()) {
        size_t end = m.data.find("\r\n", pos);
        if (end == std::string::npos)
            end = m.data.size();
        const std::string_view line = std::string_view(m.data).substr(pos, end - pos);
        if (line.empty()) {
            pos = end + 2;  // the blank line that ends the header block
            body_started = true;
            break;
        }
        // A folded line joins the value before it, keeping its blank but not the line break:
        // "Subject: a" and " b" give "a b".
        if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().second.append(line);
        } else {
            const size_t colon = line.find(':');
            // A field name is one or more characters from 33 to 126. "Hello there: x" has a space
            // before the colon, so it is body text, and pos stays at its start.
            bool field = colon != std::string_view::npos && colon > 0;
            for (size_t i = 0; field && i < colon; ++i)
                field = line[i] > 32 && line[i] < 127;
            if (!field) {  // no blank line before the body: it starts here
                body_started = true;
                break;
            }
            m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(skip_spaces(line.substr(colon + 1))));
        }
        pos = end + 2;
    }
    if (body_started && pos < m.data.size())
        m.body = m.data.substr(pos);
    // With several Subject fields the last one counts. The body is replaced by its decoded form
    // while m.data keeps the raw text.
    for (const auto& [name, value] : m.headers) {
        if (iequals(name, "Subject"))
            m.subject = smtp::decode_header_words(value);
        if (iequals(name, "Content-Transfer-Encoding") && iequals(value, "quoted-printable"))
            m.body = smtp::decode_quoted_printable(m.body);
    }
    // Looks at the raw data, so a quoted-printable message passes as long as its encoded form is
    // ASCII.
    const bool eight_bit_data =
        std::any_of(m.data.begin(), m.data.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // A message refused here or below is neither traced nor stored, and the session stays open.
    if (eight_bit_data && !m.body_8bitmime) {
        reply("554 5.6.0 Error: 8-bit message data without BODY=8BITMIME\r\n", reply_delay_);
        return;
    }
    if (session_condition_ == Condition::RefuseMessage) {
        reply("554 5.7.1 Error: message content rejected\r\n", reply_delay_);
        return;
    }
    if (session_condition_ == Condition::DeferMessage) {
        reply("451 4.3.0 Error: queue file write error\r\n", reply_delay_);
        return;
    }
    // The first id is "4F1001C2A". The number is used up here, even if the "250" never goes out.
    const std::string id = "4F" + std::to_string(1000 + ++queue_id_) + "C2A";
    // The message counts as taken when the "250" goes out; a dropped connection voids it.
    auto taken = [this, m = std::move(m)]() mutable {
        m.cycle = now();
        std::string to;
        for (const std::string& r : m.recipients)
            to += (to.empty() ? "" : ", ") + r;
        trace::email(m.from, to, m.subject, m.body, m.headers);
        // Moved last, since the trace reads the same fields; this relies on the callback running
        // just once.
        messages_.push_back(std::move(m));
    };
    reply("250 2.0.0 Ok: queued as " + id + "\r\n", kQueueDelay, false, std::move(taken));
}

namespace smtp {

SmtpRelay& relay()
{
    // Created at the first call and shared by all later ones.
    static SmtpRelay* board_relay = new SmtpRelay;  // never destroyed: events may outlive it at exit
    return *board_relay;
}

}  // namespace smtp

}  // namespace sim
