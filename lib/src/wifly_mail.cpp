// WiFly module driver: e-mail by SMTP through the module's TCP client.
//
// The e-mail is an SMTP client dialogue over the module's TCP connection: every reply is
// awaited with a bound, and any unexpected reply or a time-out ends the dialogue. The
// login goes out only on an open connection, after the relay's greeting and EHLO, never
// into command mode, where the module would echo it.
#include <string.h>

#include "corvane_settings.h"
#include "uart.h"
#include "utils.h"
#include "wifly.h"
#include "wifly_channel.h"

using namespace wifly;

namespace {

// Lines of the dialogue that come from the build settings.
constexpr char kEhlo[] = "EHLO " SMTP_HELO_DOMAIN_TEXT;
constexpr char kMailFrom[] = "MAIL FROM:<" MAIL_SENDER_TEXT ">";
constexpr char kFromHeader[] = "From: Central de intrusion <" MAIL_SENDER_TEXT ">";
constexpr char kUser[] = SMTP_USER_B64_TEXT;
constexpr char kPassword[] = SMTP_PWD_B64_TEXT;
static_assert(sizeof kEhlo <= WIFLY_MAX_COMMAND + 1, "SMTP_HELO_DOMAIN too long for one line");
static_assert(sizeof kFromHeader <= WIFLY_MAX_COMMAND + 1, "MAIL_SENDER too long for one line");
static_assert(sizeof kUser <= WIFLY_MAX_COMMAND + 1 && sizeof kPassword <= WIFLY_MAX_COMMAND + 1,
              "SMTP login too long for one line");

// Module notices in data mode.
constexpr char kOpenNotice[] = "*OPEN*";
constexpr char kCloseNotice[] = "*CLOS*";

// Leftovers of the settings lines are drained until the line is quiet, at most this long.
constexpr uint32_t kDrainMs = 500;
// Part of the dialogue's bound kept for QUIT and the close.
constexpr uint32_t kClosingMs = 4000;

// Encoded words of a non-ASCII subject, one per header line, each line within 76
// characters: 39 octets (52 base64 characters) after "Subject: ", 45 octets (60) after
// the folding space.
constexpr size_t kSubjectFirstChunk = 39;
constexpr size_t kSubjectChunk = 45;
constexpr char kSubjectLabel[] = "Subject: ";

// Milliseconds of waiting left to the current e-mail dialogue.
uint32_t dialogueLeftMs;
// Whether the TCP connection to the relay is up.
bool connected;
// Whether the last reply answered a line without a credential, and may be logged.
bool replyLoggable;

// Code of the first complete SMTP reply in text[from, length): the last line of a reply is
// its code alone or followed by a space; "ddd-" lines continue it. 0 while incomplete.
int replyCode(const char* text, uint32_t from, uint32_t length)
{
    uint32_t pos = from;
    while (pos < length) {
        const void* found = memchr(text + pos, '\n', length - pos);
        if (found == NULL)
            return 0;
        const uint32_t end = static_cast<uint32_t>(static_cast<const char*>(found) - text);
        uint32_t lineLength = end - pos;
        if (lineLength > 0 && text[end - 1] == '\r')
            --lineLength;
        const char* line = text + pos;
        const bool digits = lineLength >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
                            line[1] <= '9' && line[2] >= '0' && line[2] <= '9';
        if (digits && (lineLength == 3 || line[3] == ' '))
            return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        pos = end + 1;
    }
    return 0;
}

// One millisecond of the dialogue's waiting; false once a bound is used up.
bool waitStep(uint32_t& waited)
{
    if (waited >= WIFLY_SMTP_REPLY_MS || dialogueLeftMs == 0)
        return false;
    Utils_delayMs(1);
    ++waited;
    --dialogueLeftMs;
    return true;
}

// Waits for the relay's reply, read from offset `from` of the receive window. Returns its
// code, 0 after a time-out, -1 when the connection closed first.
int awaitReply(uint32_t from)
{
    uint32_t waited = 0;
    for (;;) {
        const uint32_t length = peek();
        if (from <= length) {
            const int code = replyCode(buffRx, from, length);
            if (code != 0)
                return code;
            if (strstr(buffRx + from, kCloseNotice) != NULL) {
                connected = false;
                return -1;
            }
        }
        if (!waitStep(waited))
            return 0;
    }
}

// Waits for the module's connection notice after "open"; on success `dataStart` is where
// the relay's bytes begin in the receive window.
bool awaitOpen(uint32_t& dataStart)
{
    uint32_t waited = 0;
    for (;;) {
        peek();
        const char* notice = strstr(buffRx, kOpenNotice);
        if (notice != NULL) {
            dataStart = static_cast<uint32_t>(notice - buffRx) + sizeof kOpenNotice - 1;
            return true;
        }
        if (strstr(buffRx, "FAILED") != NULL || strstr(buffRx, "ERR") != NULL)
            return false;
        if (!waitStep(waited))
            return false;
    }
}

// Sends the line in buffTx on the connection and waits for the relay's reply.
int exchange(bool credential)
{
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, buffTx);
    const int code = awaitReply(0);
    replyLoggable = !credential;
    return code;
}

int exchangeText(const char* line, bool credential)
{
    (void)compose(line, "");
    return exchange(credential);
}

// The relay's last answer, as the e-mail's second logged reply; an answer to a line that
// carried a credential is replaced by an empty capture.
void logLastReply()
{
    if (!replyLoggable) {
        memset(buffRx, 0, sizeof buffRx);
        received = 0;
    }
    sizeAsk = received;
    logReply(sizeAsk);
}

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

// Sends the message text: headers, a blank line, the body with CR LF line ends and
// dot-stuffing. Replies are read only after ".".
void sendMessage(const char* receiver, const char* subject, const char* data)
{
    (void)WiflyComand(kPort, kFromHeader);
    (void)compose("To: <", receiver);
    (void)compose(buffTx, ">");
    (void)WiflyComand(kPort, buffTx);

    if (!subjectNeedsEncoding(subject)) {
        (void)compose(kSubjectLabel, subject);
        (void)WiflyComand(kPort, buffTx);
    } else {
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
            size_t o = 0;
            const char* lead = first ? kSubjectLabel : " ";
            memcpy(buffTx, lead, strlen(lead));
            o += strlen(lead);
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
    (void)WiflyComand(kPort, "MIME-Version: 1.0");
    (void)WiflyComand(kPort, "Content-Type: text/plain; charset=UTF-8");
    (void)WiflyComand(kPort, "Content-Transfer-Encoding: 8bit");
    (void)WiflyComand(kPort, "");

    const size_t length = strlen(data);
    size_t pos = 0;
    do {
        size_t next = 0;
        const size_t end = lineEnd(data, pos, next);
        size_t o = 0;
        if (end > pos && data[pos] == '.')
            buffTx[o++] = '.';
        memcpy(buffTx + o, data + pos, end - pos);
        buffTx[o + end - pos] = '\0';
        (void)WiflyComand(kPort, buffTx);
        pos = next;
    } while (pos < length);
}

// The SMTP exchange on an open connection whose greeting starts at `greeting`.
uint8_t converse(const char* receiver, const char* subject, const char* data, uint32_t greeting)
{
    replyLoggable = true;
    if (awaitReply(greeting) != 220)
        return WIFLY_EMAIL_NO_GREETING;
    if (exchangeText(kEhlo, false) != 250)
        return WIFLY_EMAIL_HELLO_REFUSED;
    if (exchangeText("AUTH LOGIN", false) != 334)
        return WIFLY_EMAIL_LOGIN_REFUSED;
    if (exchangeText(kUser, true) != 334)
        return WIFLY_EMAIL_LOGIN_REFUSED;
    if (exchangeText(kPassword, true) != 235)
        return WIFLY_EMAIL_LOGIN_REFUSED;
    if (exchangeText(kMailFrom, false) != 250)
        return WIFLY_EMAIL_SENDER_REFUSED;
    (void)compose("RCPT TO:<", receiver);
    (void)compose(buffTx, ">");
    const int rcpt = exchange(false);
    if (rcpt != 250 && rcpt != 251)
        return WIFLY_EMAIL_RECIPIENT_REFUSED;
    if (exchangeText("DATA", false) != 354)
        return WIFLY_EMAIL_DATA_REFUSED;

    UART_ReceiveStart(kPort);
    sendMessage(receiver, subject, data);
    (void)WiflyComand(kPort, ".");
    const int accepted = awaitReply(0);
    replyLoggable = true;
    return accepted >= 200 && accepted < 300 ? WIFLY_EMAIL_SENT : WIFLY_EMAIL_MESSAGE_REFUSED;
}

// Leaves the module as the next e-mail expects it: in data mode with no connection.
void closeConnection()
{
    dialogueLeftMs += kClosingMs;
    if (connected) {
        UART_ReceiveStart(kPort);
        (void)WiflyComand(kPort, "QUIT");
        uint32_t waited = 0;
        while (strstr(buffRx, kCloseNotice) == NULL && waitStep(waited))
            peek();
        connected = strstr(buffRx, kCloseNotice) == NULL;
    }
    if (connected) {
        // The relay kept the connection: close it from command mode.
        Utils_delayMs(kGuardMs);
        UART_ReceiveStart(kPort);
        memcpy(buffTx, "$$$", 4);
        sendTx(kPort, 3);
        awaitText("CMD", kDiscardMs);
        commandDiscardingAnswer("close");
        commandDiscardingAnswer("exit");
        connected = false;
    }
}

uint8_t dialogue(const char* receiver, const char* subject, const char* data)
{
    dialogueLeftMs = WIFLY_SMTP_DIALOGUE_MS - kClosingMs;
    connected = false;
    replyLoggable = true;

    // The answers to the settings lines are no part of the dialogue.
    UART_ReceiveStart(kPort);
    awaitQuiet(kDrainMs, false);

    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, "open");
    uint32_t greeting = 0;
    if (!awaitOpen(greeting)) {
        logLastReply();
        UART_ReceiveStop(kPort);
        commandDiscardingAnswer("exit");  // the module stays in command mode after a failed open
        return WIFLY_EMAIL_NO_CONNECTION;
    }
    connected = true;

    const uint8_t result = converse(receiver, subject, data, greeting);
    logLastReply();
    closeConnection();
    UART_ReceiveStop(kPort);
    return result;
}

}  // namespace

uint8_t wiflyEmail(const char* Receiver, const char* Subject, const char* Data)
{
    if (Subject == NULL)
        Subject = "";
    if (Data == NULL)
        Data = "";
    if (Receiver == NULL || !receiverSendable(Receiver) || !bodySendable(Data) ||
        (!subjectNeedsEncoding(Subject) && strlen(kSubjectLabel) + strlen(Subject) > WIFLY_MAX_COMMAND))
        return WIFLY_EMAIL_UNSENDABLE;

    lock();
    wiflySetTCPConfig();
    const uint8_t result = dialogue(Receiver, Subject, Data);
    WiflyCleanBuffers();
    unlock();
    return result;
}
