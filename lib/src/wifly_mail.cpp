// WiFly module driver: e-mail by SMTP through the module's TCP client.
//
// The e-mail is an SMTP client dialogue over the module's TCP connection: every reply is
// awaited with a bound, and any unexpected reply or a time-out ends the dialogue. The
// relay's EHLO keywords decide the login (only where AUTH LOGIN is offered) and the body's
// transfer encoding (8-bit only where 8BITMIME is offered). The login goes out only on an
// open connection, after the relay's greeting and EHLO, never into command mode, where
// the module would echo it.
#include <stdlib.h>
#include <string.h>

#include "corvane_settings.h"
#include "kernel_tick.h"
#include "smtp_reply.h"
#include "uart.h"
#include "utils.h"
#include "wifly.h"
#include "wifly_channel.h"
#include "wifly_message.h"

using namespace wifly;

namespace {

// Lines of the dialogue that come from the build settings.
constexpr char kEhlo[] = "EHLO " SMTP_HELO_DOMAIN_TEXT;
constexpr char kMailFrom[] = "MAIL FROM:<" MAIL_SENDER_TEXT ">";
constexpr char kMailFrom8Bit[] = "MAIL FROM:<" MAIL_SENDER_TEXT "> BODY=8BITMIME";
constexpr char kUser[] = SMTP_USER_B64_TEXT;
constexpr char kPassword[] = SMTP_PWD_B64_TEXT;
static_assert(sizeof kEhlo <= WIFLY_MAX_COMMAND + 1, "SMTP_HELO_DOMAIN too long for one line");
static_assert(sizeof kMailFrom8Bit <= WIFLY_MAX_COMMAND + 1, "MAIL_SENDER too long for one line");
static_assert(sizeof kUser <= WIFLY_MAX_COMMAND + 1 && sizeof kPassword <= WIFLY_MAX_COMMAND + 1,
              "SMTP login too long for one line");

// Module notices in data mode.
constexpr char kOpenNotice[] = "*OPEN*";
constexpr char kCloseNotice[] = "*CLOS*";

// Leftovers of the settings lines are drained until the line is quiet, at most this long.
constexpr uint32_t kDrainMs = 500;
// Part of the dialogue's bound kept for QUIT and the relay's close.
constexpr uint32_t kClosingMs = 8000;
// The relay's own bytes may hold the close notice's text ("250-*CLOS*"); the module's
// notice is the last thing it sends on the connection. So while a reply is awaited, the
// notice counts only once it ends what came and nothing has followed it for this long
// (over a hundred characters' time at the module's baud rate).
constexpr uint32_t kNoticeQuietMs = 20;

// Milliseconds of waiting left to the current e-mail dialogue.
uint32_t dialogueLeftMs;
// Whether the TCP connection to the relay is up.
bool connected;
// Whether a line or the connect still waits for the relay's reply: then a QUIT would
// break the dialogue's order, and the connection is closed from command mode instead.
bool replyPending;
// Where the relay's latest reply begins in the receive window: the greeting follows the
// module's answer to "open", which is no part of it.
uint32_t replyStart;
// Messages made since the panel started, for the Message-ID.
uint32_t messageSequence;
WiflyStampFixedFn stampKeeper;
// The module's clock at the last attempt that read it synchronised; its `known` false before.
ModuleClock lastClock;
// The relay's reply that ended the last dialogue: its code, 0 when none came in time,
// -1 when the connection closed first.
int lastReply;

// A wait for one reply: the time it has taken, and the clock it is read on.
struct ReplyWait {
    uint32_t waitedMs = 0;
    WaitClock clock = startWait();
};

// One step of the dialogue's waiting, charged to the reply's bound and to the dialogue's;
// false once either is used up.
bool waitStep(ReplyWait& wait)
{
    if (wait.waitedMs >= WIFLY_SMTP_REPLY_MS || dialogueLeftMs == 0)
        return false;
    const uint32_t passedMs = waitStepMs(wait.clock);
    wait.waitedMs += passedMs;
    dialogueLeftMs -= passedMs < dialogueLeftMs ? passedMs : dialogueLeftMs;
    return true;
}

// Whether text[0, length) ends with the module's close notice.
bool endsWithCloseNotice(const char* text, uint32_t length)
{
    const uint32_t notice = sizeof kCloseNotice - 1;
    return length >= notice && memcmp(text + length - notice, kCloseNotice, notice) == 0;
}

// Waits for the relay's reply, read from offset `from` of the receive window. Returns its
// code, 0 after a time-out, -1 when the connection closed first.
int awaitReply(uint32_t from)
{
    ReplyWait wait;
    uint32_t lastLength = 0;
    uint32_t unchangedSinceMs = 0;  // when the window last changed, on the wait's clock
    for (;;) {
        const uint32_t length = peek();
        if (length != lastLength)
            unchangedSinceMs = wait.waitedMs;
        lastLength = length;
        if (from <= length) {
            lastReply = smtpReplyCode(buffRx, from, length);
            if (lastReply != 0)
                return lastReply;
            if (endsWithCloseNotice(buffRx + from, length - from) &&
                wait.waitedMs - unchangedSinceMs >= kNoticeQuietMs) {
                connected = false;
                lastReply = -1;
                return lastReply;
            }
        }
        lastReply = 0;
        if (!waitStep(wait))
            return 0;
    }
}

// Waits for the module's connection notice after "open"; on success `dataStart` is where
// the relay's bytes begin in the receive window.
bool awaitOpen(uint32_t& dataStart)
{
    ReplyWait wait;
    for (;;) {
        peek();
        const char* notice = findReceived(kOpenNotice);
        if (notice != NULL) {
            dataStart = static_cast<uint32_t>(notice - buffRx) + sizeof kOpenNotice - 1;
            return true;
        }
        // A refusal is logged whole: its line's end may still be on the wire.
        const char* refusal = findReceived("FAILED");
        if (refusal == NULL)
            refusal = findReceived("ERR");
        if (refusal != NULL && memchr(refusal, '\n', static_cast<size_t>(buffRx + received - refusal)) != NULL)
            return false;
        if (!waitStep(wait))
            return false;
    }
}

// The relay's answer to a line, read from offset `from` of the receive window.
int awaitAnswer(uint32_t from)
{
    replyStart = from;
    replyPending = true;
    const int code = awaitReply(from);
    if (code != 0)
        replyPending = false;
    return code;
}

// Sends the line in buffTx on the connection and waits for the relay's reply.
int exchange()
{
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, buffTx);
    return awaitAnswer(0);
}

int exchangeText(const char* line)
{
    (void)compose(line, "");
    return exchange();
}

// The relay's last answer (or, after a failed "open", the module's), as the e-mail's
// second logged reply. It came over the connection, where nothing echoes the lines sent;
// should it hold a credential all the same, an empty capture is logged instead.
void logLastReply()
{
    if (replyStart > 0 && replyStart <= received) {
        memmove(buffRx, buffRx + replyStart, received - replyStart + 1);
        received -= replyStart;
    }
    const bool secret = (kUser[0] != '\0' && findReceived(kUser) != NULL) ||
                        (kPassword[0] != '\0' && findReceived(kPassword) != NULL);
    if (secret) {
        memset(buffRx, 0, sizeof buffRx);
        received = 0;
    }
    sizeAsk = received;
    logReply(sizeAsk);
}

// Asks the module's clock ("show t t") while in command mode; the answer never reaches
// the log. A module that does not answer leaves the clock unknown.
ModuleClock readModuleClock()
{
    ModuleClock clock = {false, 0, 0, xTaskGetTickCount()};
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, "show t t");
    awaitText("Restarts=", kDiscardMs);
    awaitQuiet(kDiscardMs, true);
    const char* rtc = findReceived("RTC=");
    const char* restarts = findReceived("Restarts=");
    if (rtc != NULL && restarts != NULL) {
        clock.known = true;
        clock.rtc = static_cast<uint32_t>(strtoul(rtc + 4, NULL, 10));
        clock.restarts = static_cast<uint32_t>(strtoul(restarts + 9, NULL, 10));
    }
    UART_ReceiveStop(kPort);
    WiflyCleanBuffers();
    return clock;
}

// The login, where the relay offers one it takes.
uint8_t logIn(const SmtpExtensions& offered)
{
    if (!offered.auth)
        return WIFLY_EMAIL_SENT;  // the relay trusts the panel's network
    if (!offered.authLogin)
        return WIFLY_EMAIL_NO_LOGIN_MECHANISM;
    if (exchangeText("AUTH LOGIN") != 334 || exchangeText(kUser) != 334 || exchangeText(kPassword) != 235)
        return WIFLY_EMAIL_LOGIN_REFUSED;
    return WIFLY_EMAIL_SENT;
}

// The SMTP exchange on an open connection whose greeting starts at `greeting`.
uint8_t converse(const char* receiver, const char* subject, const char* data, uint32_t greeting,
                 const ModuleClock& clock, WiflyMessageStamp& stamp)
{
    if (awaitAnswer(greeting) != 220)
        return WIFLY_EMAIL_NO_GREETING;
    if (exchangeText(kEhlo) != 250)
        return WIFLY_EMAIL_HELLO_REFUSED;
    const SmtpExtensions offered = smtpExtensions(buffRx, received);
    const uint8_t login = logIn(offered);
    if (login != WIFLY_EMAIL_SENT)
        return login;
    if (exchangeText(offered.eightBitMime ? kMailFrom8Bit : kMailFrom) != 250)
        return WIFLY_EMAIL_SENDER_REFUSED;
    (void)compose("RCPT TO:<", receiver);
    (void)compose(buffTx, ">");
    const int rcpt = exchange();
    if (rcpt != 250 && rcpt != 251)
        return WIFLY_EMAIL_RECIPIENT_REFUSED;
    if (exchangeText("DATA") != 354)
        return WIFLY_EMAIL_DATA_REFUSED;

    UART_ReceiveStart(kPort);
    const WiflyMessageStamp before = stamp;
    settleStamp(stamp, clock);
    if (stampKeeper != NULL && (stamp.idFixed != before.idFixed || stamp.date != before.date))
        stampKeeper(&stamp);
    sendMessage(receiver, subject, data, offered.eightBitMime, stamp);
    (void)WiflyComand(kPort, ".");
    const int accepted = awaitAnswer(0);
    return accepted >= 200 && accepted < 300 ? WIFLY_EMAIL_SENT : WIFLY_EMAIL_MESSAGE_REFUSED;
}

// Closes the connection from command mode: "$$$", "close", "exit".
void closeFromCommandMode()
{
    Utils_delayMs(kGuardMs);
    UART_ReceiveStart(kPort);
    memcpy(buffTx, "$$$", 4);
    sendTx(kPort, 3);
    awaitText("CMD", kDiscardMs);
    commandDiscardingAnswer("close");
    commandDiscardingAnswer("exit");
    connected = false;
}

// "open" from command mode. A connection the module still holds ("ERR:Connected!": one
// whose close it never reported, or that a flaky module kept) is closed first and the open
// tried once more, so the e-mail does not fail for an earlier one's leftover.
bool openConnection(uint32_t& greeting)
{
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, "open");
    if (awaitOpen(greeting))
        return true;
    if (findReceived("ERR:Connected!") == NULL)
        return false;
    commandDiscardingAnswer("close");
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, "open");
    return awaitOpen(greeting);
}

// Leaves the module as the next e-mail expects it: in data mode with no connection. QUIT
// only when no reply is owed; a relay that keeps the connection after it, or that still
// owes a reply, is closed from command mode.
void closeConnection()
{
    dialogueLeftMs += kClosingMs;
    if (connected && !replyPending) {
        UART_ReceiveStart(kPort);
        (void)WiflyComand(kPort, "QUIT");
        ReplyWait wait;
        while (findReceived(kCloseNotice) == NULL && waitStep(wait))
            peek();
        connected = findReceived(kCloseNotice) == NULL;
    }
    if (connected)
        closeFromCommandMode();
}

uint8_t dialogue(const char* receiver, const char* subject, const char* data, WiflyMessageStamp& stamp)
{
    dialogueLeftMs = WIFLY_SMTP_DIALOGUE_MS - kClosingMs;
    connected = false;
    replyPending = false;
    replyStart = 0;
    lastReply = 0;

    // The answers to the settings lines are no part of the dialogue.
    UART_ReceiveStart(kPort);
    awaitQuiet(kDrainMs, false);
    const ModuleClock clock = readModuleClock();
    if (clockSynchronised(clock))
        lastClock = clock;

    uint32_t greeting = 0;
    if (!openConnection(greeting)) {
        // Only the module's own refusal says that no connection came of the "open". One that
        // opened without its notice, or an older one ("ERR:Connected!"), would stay and
        // refuse every later "open": it is closed from command mode.
        const bool refused = findReceived("Connect FAILED") != NULL;
        logLastReply();
        UART_ReceiveStop(kPort);
        // A module that has lost its network refuses every "open" until it joins again (an
        // access point that was not up at start-up, or came back without the module): it is
        // told to join now, and the e-mail waits for its next attempt.
        const bool rejoined = refused && joinAgainIfUnassociated();
        if (refused)
            commandDiscardingAnswer("exit");  // the module stays in command mode after a failed open
        else
            closeFromCommandMode();
        return rejoined ? WIFLY_EMAIL_NO_NETWORK : WIFLY_EMAIL_NO_CONNECTION;
    }
    connected = true;

    const uint8_t result = converse(receiver, subject, data, greeting, clock, stamp);
    logLastReply();
    closeConnection();
    UART_ReceiveStop(kPort);
    return result;
}

}  // namespace

void wiflyStampMessage(WiflyMessageStamp* stamp)
{
    *stamp = WiflyMessageStamp{++messageSequence, static_cast<uint32_t>(xTaskGetTickCount()), false, 0, 0, 0, false};
}

void wiflyKeepStamps(WiflyStampFixedFn fixed) { stampKeeper = fixed; }

uint32_t wiflyDateAt(uint32_t tick)
{
    if (!lastClock.known)
        return 0;
    // Events come before and after the reading; ticks compared as a difference, so a wrap
    // between them does not matter.
    const uint32_t after = tick - lastClock.tick;
    if (after < 0x80000000u)
        return lastClock.rtc + MS_IN_TICKS(after) / 1000u;
    return lastClock.rtc - MS_IN_TICKS(lastClock.tick - tick) / 1000u;
}

uint8_t wiflyEmail(const char* Receiver, const char* Subject, const char* Data)
{
    WiflyMessageStamp stamp;
    wiflyStampMessage(&stamp);
    return wiflyEmailMessage(Receiver, Subject, Data, &stamp);
}

uint8_t wiflyEmailMessage(const char* Receiver, const char* Subject, const char* Data, WiflyMessageStamp* stamp)
{
    if (Subject == NULL)
        Subject = "";
    if (Data == NULL)
        Data = "";
    if (!messageSendable(Receiver, Subject, Data))
        return WIFLY_EMAIL_UNSENDABLE;

    lock();
    wiflySetTCPConfig();
    const uint8_t result = dialogue(Receiver, Subject, Data, *stamp);
    WiflyCleanBuffers();
    unlock();
    return result;
}

bool wiflyEmailTemporary(uint8_t result)
{
    switch (result) {
    case WIFLY_EMAIL_SENT:
    case WIFLY_EMAIL_UNSENDABLE:
        return false;
    case WIFLY_EMAIL_NO_CONNECTION:
    case WIFLY_EMAIL_NO_NETWORK:
        return true;
    default:
        // A 4xx, or no answer at all (a time-out, a dropped connection), may pass; a 5xx is
        // the relay's final word. A 2xx or 3xx that ended the dialogue is an offer the panel
        // cannot use, which trying again does not change.
        return lastReply <= 0 || (lastReply >= 400 && lastReply < 500);
    }
}
