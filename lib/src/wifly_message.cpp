// The e-mail's message text: headers, the blank line, the body, dot-stuffed line by line.
#include "wifly_message.h"

#include <stdio.h>
#include <string.h>

#include "civil_date.h"
#include "corvane_settings.h"
#include "kernel_tick.h"
#include "wifly.h"
#include "wifly_channel.h"

namespace wifly {
namespace {

constexpr char kFromHeader[] = "From: Central de intrusion <" MAIL_SENDER_TEXT ">";
static_assert(sizeof kFromHeader <= WIFLY_MAX_COMMAND + 1, "MAIL_SENDER too long for one line");
constexpr char kMessageIdDomain[] = SMTP_HELO_DOMAIN_TEXT;
static_assert(sizeof kMessageIdDomain <= 900, "SMTP_HELO_DOMAIN too long for a Message-ID");

// 2020-01-01 00:00:00 UTC. An RTC below it still counts from the module's boot.
constexpr uint32_t kEarliestSynchronised = 1577836800u;

// Encoded words of a non-ASCII subject, one per header line, each line within 76
// characters: 39 octets (52 base64 characters) after "Subject: ", 45 octets (60) after
// the folding space.
constexpr size_t kSubjectFirstChunk = 39;
constexpr size_t kSubjectChunk = 45;
constexpr char kSubjectLabel[] = "Subject: ";

// Quoted-printable lines hold at most 76 characters, the soft break's "=" included.
constexpr size_t kQuotedLine = 76;

bool printableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool subjectNeedsEncoding(const char* subject)
{
    for (const char* p = subject; *p != '\0'; ++p)
        if (!printableAscii(static_cast<unsigned char>(*p)))
            return true;
    return strstr(subject, "=?") != NULL;
}

bool receiverSendable(const char* receiver)
{
    const size_t length = strlen(receiver);
    if (length == 0 || length + sizeof "RCPT TO:<>" - 1 > WIFLY_MAX_COMMAND)
        return false;
    for (const char* p = receiver; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!printableAscii(c) || c == ' ' || c == '<' || c == '>')
            return false;
    }
    return true;
}

// End of the body line that starts at `pos`; `next` is where the following line starts.
// CR LF, a lone LF and a lone CR each end a line.
size_t lineEnd(const char* data, size_t pos, size_t& next)
{
    size_t end = pos;
    while (data[end] != '\0' && data[end] != '\r' && data[end] != '\n')
        ++end;
    next = end;
    if (data[next] == '\r') {
        ++next;
        if (data[next] == '\n')
            ++next;
    } else if (data[next] == '\n') {
        ++next;
    }
    return end;
}

bool bodySendable(const char* data)
{
    const size_t length = strlen(data);
    size_t pos = 0;
    do {
        size_t next = 0;
        const size_t end = lineEnd(data, pos, next);
        const size_t stuffed = end > pos && data[pos] == '.' ? 1 : 0;
        if (end - pos + stuffed > WIFLY_MAX_BODY_LINE)
            return false;
        pos = next;
    } while (pos < length);
    return true;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHex[] = "0123456789ABCDEF";

// Appends the base64 text of in[0, length) at out; returns the characters written.
size_t base64(const unsigned char* in, size_t length, char* out)
{
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < length ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? in[i + 2] : 0;
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kBase64[(triple >> 18) & 0x3F];
        out[o++] = kBase64[(triple >> 12) & 0x3F];
        out[o++] = i + 1 < length ? kBase64[(triple >> 6) & 0x3F] : '=';
        out[o++] = i + 2 < length ? kBase64[triple & 0x3F] : '=';
    }
    return o;
}

// Sends text[0, length) as one line of the message, with a leading "." doubled.
void sendDataLine(const char* text, size_t length)
{
    size_t o = 0;
    if (length > 0 && text[0] == '.')
        buffTx[o++] = '.';
    memmove(buffTx + o, text, length);
    buffTx[o + length] = '\0';
    (void)WiflyComand(kPort, buffTx);
}

void sendSubject(const char* subject)
{
    if (!subjectNeedsEncoding(subject)) {
        (void)compose(kSubjectLabel, subject);
        (void)WiflyComand(kPort, buffTx);
        return;
    }
    // RFC 2047 encoded words, folded one per line; a chunk never splits a UTF-8 sequence.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);
    const size_t length = strlen(subject);
    size_t pos = 0;
    bool first = true;
    while (pos < length) {
        const size_t most = first ? kSubjectFirstChunk : kSubjectChunk;
        size_t chunk = length - pos < most ? length - pos : most;
        while (chunk > 1 && pos + chunk < length && (s[pos + chunk] & 0xC0) == 0x80)
            --chunk;
        const char* lead = first ? kSubjectLabel : " ";
        size_t o = strlen(lead);
        memcpy(buffTx, lead, o);
        memcpy(buffTx + o, "=?UTF-8?B?", 10);
        o += 10;
        o += base64(s + pos, chunk, buffTx + o);
        buffTx[o++] = '?';
        buffTx[o++] = '=';
        buffTx[o] = '\0';
        (void)WiflyComand(kPort, buffTx);
        pos += chunk;
        first = false;
    }
}

// RFC 5322 date of `seconds` since 1970, in UTC.
void sendDate(uint32_t seconds)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilDate date = civilDateOf(seconds);
    (void)snprintf(buffTx, WIFLY_BUFFER, "Date: %s, %02lu %s %04lu %02lu:%02lu:%02lu +0000", kDays[date.weekday],
                   static_cast<unsigned long>(date.day), kMonths[date.month - 1u], static_cast<unsigned long>(date.year),
                   static_cast<unsigned long>(date.hour), static_cast<unsigned long>(date.minute),
                   static_cast<unsigned long>(date.second));
    (void)WiflyComand(kPort, buffTx);
}

// Unique across messages (the sequence number) and across restarts of the panel, each of
// which restarts the module (its restart count), with the clock as a third part.
void sendMessageId(const WiflyMessageStamp& stamp)
{
    (void)snprintf(buffTx, WIFLY_BUFFER, "Message-ID: <%lu.%lu.%lu@%s>", static_cast<unsigned long>(stamp.idRestarts),
                   static_cast<unsigned long>(stamp.sequence), static_cast<unsigned long>(stamp.idClock),
                   kMessageIdDomain);
    (void)WiflyComand(kPort, buffTx);
}

bool quotedLiterally(unsigned char c, bool lastOfLine)
{
    if (c == ' ' || c == '\t')
        return !lastOfLine;  // blanks at a line end would be lost on the way
    return c >= 33 && c <= 126 && c != '=';
}

// One body line as quoted-printable lines (RFC 2045), each within kQuotedLine characters.
void sendQuotedLine(const char* line, size_t length)
{
    char encoded[kQuotedLine + 1];
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool literal = quotedLiterally(c, i + 1 == length);
        const size_t width = literal ? 1 : 3;
        if (o + width > kQuotedLine - 1) {
            encoded[o++] = '=';  // soft line break
            sendDataLine(encoded, o);
            o = 0;
        }
        if (literal) {
            encoded[o++] = static_cast<char>(c);
        } else {
            encoded[o++] = '=';
            encoded[o++] = kHex[c >> 4];
            encoded[o++] = kHex[c & 0x0F];
        }
    }
    sendDataLine(encoded, o);
}

}  // namespace

bool clockSynchronised(const ModuleClock& clock) { return clock.known && clock.rtc >= kEarliestSynchronised; }

void settleStamp(WiflyMessageStamp& stamp, const ModuleClock& clock)
{
    if (!stamp.idFixed) {
        stamp.idFixed = true;
        stamp.idRestarts = clock.known ? clock.restarts : 0u;
        stamp.idClock = clock.known ? clock.rtc : 0u;
    }
    if (stamp.date == 0u && !stamp.tickLost && clockSynchronised(clock)) {
        const uint32_t agoTicks = clock.tick - stamp.madeTick;
        const uint32_t agoS = MS_IN_TICKS(agoTicks) / 1000u;
        stamp.date = clock.rtc - agoS;
    }
}

bool messageSendable(const char* receiver, const char* subject, const char* data)
{
    return receiver != NULL && receiverSendable(receiver) && bodySendable(data) &&
           (subjectNeedsEncoding(subject) || strlen(kSubjectLabel) + strlen(subject) <= WIFLY_MAX_COMMAND);
}

void sendMessage(const char* receiver, const char* subject, const char* data, bool eightBit,
                 const WiflyMessageStamp& stamp)
{
    (void)WiflyComand(kPort, kFromHeader);
    (void)compose("To: <", receiver);
    (void)compose(buffTx, ">");
    (void)WiflyComand(kPort, buffTx);
    sendSubject(subject);
    if (stamp.date != 0u)
        sendDate(stamp.date);
    sendMessageId(stamp);
    (void)WiflyComand(kPort, "MIME-Version: 1.0");
    (void)WiflyComand(kPort, "Content-Type: text/plain; charset=UTF-8");
    (void)WiflyComand(kPort, eightBit ? "Content-Transfer-Encoding: 8bit" : "Content-Transfer-Encoding: quoted-printable");
    (void)WiflyComand(kPort, "");

    const size_t length = strlen(data);
    size_t pos = 0;
    do {
        size_t next = 0;
        const size_t end = lineEnd(data, pos, next);
        if (eightBit)
            sendDataLine(data + pos, end - pos);
        else
            sendQuotedLine(data + pos, end - pos);
        pos = next;
    } while (pos < length);
}

}  // namespace wifly
