// WiFly module driver: the command channel and the network join.
//
// Command channel: the module's reset, command mode ("$$$"), command lines sent as
// "<text>\r\n", and 1000 ms reply captures that go to the log unread.
//
// The module echoes what it receives in command mode. An echo that is not read waits in
// the UART's receive FIFO and opens the next logged capture, so the answer to a line that
// carries a secret (the pass phrase, the login) is always taken in here and dropped.
//
// The join runs at start-up, and again from an e-mail whose "open" finds the module without
// an association: the access point may come up long after the panel (a router after a power
// cut) or come back without the module. Both use the one join below.
//
// The e-mail's SMTP dialogue is in wifly_mail.cpp; it uses the channel through
// wifly_channel.h.
#include "wifly.h"

#include <string.h>

#include "corvane_settings.h"
#include "gpio.h"
#include "kernel_tick.h"
#include "log.h"
#include "semphr.h"
#include "uart.h"
#include "utils.h"
#include "wifly_channel.h"

xSemaphoreHandle wiflyMux = NULL;
char buffTx[WIFLY_BUFFER];
char buffRx[WIFLY_BUFFER];
uint32_t sizeAsk;

namespace wifly {

// Bytes received since the last UART_ReceiveStart, as its last peek counted them.
uint32_t received;

namespace {

// Lines of the TCP client's settings that come from the build settings.
constexpr char kSetDnsName[] = "set dns name " SMTP_HOST_TEXT;
constexpr char kSetRemotePort[] = "set ip remote " SMTP_PORT_TEXT;
static_assert(sizeof kSetDnsName <= WIFLY_MAX_COMMAND + 1, "SMTP_HOST too long for one command line");

// The module's clock, set by SNTP from the optional time server: on each join, then
// every hour. Without a time server the lines are not sent.
constexpr char kTimeServer[] = TIME_SERVER_TEXT;
constexpr char kSetTimeAddress[] = "set time address " TIME_SERVER_TEXT;
constexpr char kSetTimeEnable[] = "set time enable 60";

// The module's own watch over its association: it gives up an association that has carried
// nothing for 5 s (its access point went away; a router that restarts forgets its stations)
// and then, under join policy 1, joins the stored network by itself until it is back.
constexpr char kSetJoinPolicy[] = "set wlan join 1";
constexpr char kSetLinkMonitor[] = "set wlan linkmon 5";

// The network WiflyConect was given, for the joins that follow a lost association. The
// texts are the build settings, which stay.
const char* networkPhrase = NULL;
const char* networkName = NULL;

// A discarded answer is complete once nothing more has come for this long.
constexpr uint32_t kQuietMs = 20;

// The module reads a command line as words separated by spaces; in a network name or a
// pass phrase its replacement character stands for each space, and the module turns it
// back into one.
constexpr char kSpaceReplacement = '$';

// Module reset: low for one second between two high levels; it stays high.
void _resetWifly()
{
    (void)Gpio_config(WIFLY_RESET_PAD, GPIO_OUT);
    Gpio_set(WIFLY_RESET_PAD, 1);
    Utils_delayMs(WIFLY_RESET_MS);
    Gpio_set(WIFLY_RESET_PAD, 0);
    Utils_delayMs(WIFLY_RESET_MS);
    Gpio_set(WIFLY_RESET_PAD, 1);
}

// Length of the text in a buffer of `size` bytes that need not hold a terminator.
size_t textLength(const char* buffer, size_t size)
{
    const void* end = memchr(buffer, '\0', size);
    return end == NULL ? size : static_cast<size_t>(static_cast<const char*>(end) - buffer);
}

// Makes `text` followed by CR LF the line in buffTx; `text` may be buffTx itself.
// A text that would not fit leaves buffTx empty and returns false.
bool putLine(const char* text)
{
    if (text == NULL)
        text = "";
    const size_t length = text == buffTx ? textLength(buffTx, sizeof buffTx) : strlen(text);
    if (length > WIFLY_MAX_COMMAND) {
        buffTx[0] = '\0';
        return false;
    }
    if (text != buffTx)
        memmove(buffTx, text, length);
    buffTx[length] = '\r';
    buffTx[length + 1] = '\n';
    buffTx[length + 2] = '\0';
    return true;
}

// Makes `command` followed by `word` the text in buffTx, the word's spaces replaced so
// that it stays one word of the command line.
bool composeWord(const char* command, const char* word)
{
    if (!compose(command, word))
        return false;
    for (char* c = buffTx + strlen(command); *c != '\0'; ++c)
        if (*c == ' ')
            *c = kSpaceReplacement;
    return true;
}

// Sends the `length` bytes of buffTx on `port` and captures the module's reply into buffRx
// for the reply window, from the moment the line starts: the module echoes a command line
// while it arrives, and an echo left in the UART's 16-byte receive FIFO meanwhile would
// overflow it (a long network name's echo lost its end). The reply is logged.
void sendAndLogReply(int port, size_t length)
{
    UART_ReceiveStart(kPort);
    sendTx(port, length);
    sizeAsk = UART_ReceiveCapture(kPort, buffRx, WIFLY_REPLY_MS);
    logReply(sizeAsk);
}

// buffRx[0, count) as text for the log: a NUL byte, which would end the text there, is left
// out; a terminal shows nothing for one either.
const char* shownText(uint32_t count)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (buffRx[i] != '\0')
            buffRx[kept++] = buffRx[i];
    buffRx[kept] = '\0';
    return buffRx;
}

// Sends the line in buffTx in command mode when its answer must never reach the log: the
// answer (the module's echo included) is read, then dropped with the receive ring.
void sendDiscardingAnswer()
{
    UART_ReceiveStart(kPort);
    sendTx(kPort, strlen(buffTx));
    awaitQuiet(kDiscardMs, true);
    UART_ReceiveStop(kPort);
    WiflyCleanBuffers();
}

}  // namespace

void lock()
{
    if (wiflyMux != NULL)
        (void)xSemaphoreTakeRecursive(wiflyMux, portMAX_DELAY);
}

void unlock()
{
    if (wiflyMux != NULL)
        (void)xSemaphoreGiveRecursive(wiflyMux);
}

void WiflyCleanBuffers()
{
    memset(buffRx, 0, sizeof buffRx);
    memset(buffTx, 0, sizeof buffTx);
    received = 0;
}

void logReply(uint32_t count)
{
    Log_print("LOG WiFly: Hemos recibido %d chars con: %s \r", static_cast<int>(count), shownText(count));
}

bool compose(const char* first, const char* second)
{
    if (second == NULL)
        second = "";
    const size_t a = strlen(first);
    const size_t b = strlen(second);
    if (a + b > WIFLY_MAX_COMMAND) {
        buffTx[0] = '\0';
        return false;
    }
    memmove(buffTx, first, a);
    memmove(buffTx + a, second, b);
    buffTx[a + b] = '\0';
    return true;
}

void sendTx(int port, size_t length)
{
    UART_Send(static_cast<uint32_t>(port), reinterpret_cast<uint8_t*>(buffTx), static_cast<uint32_t>(length));
}

uint32_t peek()
{
    received = UART_ReceivePeek(kPort, buffRx);
    return received;
}

const char* findReceived(const char* token, uint32_t from)
{
    const size_t length = strlen(token);
    const char* const end = buffRx + received;
    for (const char* p = buffRx + from; p + length <= end; ++p) {
        p = static_cast<const char*>(memchr(p, token[0], static_cast<size_t>(end - p) - length + 1));
        if (p == NULL)
            return NULL;
        if (memcmp(p, token, length) == 0)
            return p;
    }
    return NULL;
}

WaitClock startWait() { return WaitClock{xTaskGetTickCount(), 0, 0}; }

uint32_t waitStepMs(WaitClock& clock)
{
    Utils_delayMs(1);
    ++clock.pauses;
    const uint32_t ticks = static_cast<uint32_t>(xTaskGetTickCount() - clock.startTick);
    const uint32_t passedMs = ticks > 0 ? MS_IN_TICKS(ticks) : clock.pauses;
    const uint32_t step = passedMs > clock.countedMs ? passedMs - clock.countedMs : 0;
    clock.countedMs += step;
    return step;
}

void awaitQuiet(uint32_t boundMs, bool needAnswer)
{
    uint32_t last = peek();
    uint32_t quiet = 0;
    WaitClock clock = startWait();
    for (uint32_t waited = 0; waited < boundMs;) {
        const uint32_t step = waitStepMs(clock);
        waited += step;
        const uint32_t now = peek();
        quiet = now == last ? quiet + step : 0;
        last = now;
        if (quiet >= kQuietMs && (now > 0 || !needAnswer))
            break;
    }
}

void awaitText(const char* token, uint32_t boundMs)
{
    WaitClock clock = startWait();
    for (uint32_t waited = 0; waited < boundMs; waited += waitStepMs(clock)) {
        peek();
        if (findReceived(token) != NULL)
            return;
    }
}

void commandDiscardingAnswer(const char* text)
{
    if (putLine(text))
        sendDiscardingAnswer();
}

namespace {

// The join, in command mode: the pass phrase, whose answer is dropped so that its echo never
// reaches the log; the module's own rejoin and the time server (answers dropped); then
// "join", whose report is logged.
void joinNetwork()
{
    lock();
    if (composeWord("set wlan phrase ", networkPhrase) && putLine(buffTx))
        sendDiscardingAnswer();
    WiflyCleanBuffers();
    commandDiscardingAnswer(kSetJoinPolicy);
    commandDiscardingAnswer(kSetLinkMonitor);
    if (kTimeServer[0] != '\0') {
        commandDiscardingAnswer(kSetTimeAddress);
        commandDiscardingAnswer(kSetTimeEnable);
    }
    if (composeWord("join ", networkName))
        (void)WiflyComandLog(kPort, buffTx);
    unlock();
}

}  // namespace

bool joinAgainIfUnassociated()
{
    if (networkName == NULL)
        return false;
    lock();
    UART_ReceiveStart(kPort);
    (void)WiflyComand(kPort, "show net");
    awaitText("Assoc=", kDiscardMs);
    awaitQuiet(kDiscardMs, true);
    // Only the module's own word counts: a garbled or missing answer leaves it as it is.
    const bool unassociated = findReceived("Assoc=FAIL") != NULL;
    UART_ReceiveStop(kPort);
    WiflyCleanBuffers();
    if (unassociated)
        joinNetwork();
    unlock();
    return unassociated;
}

}  // namespace wifly

using namespace wifly;

void Wifly_init(uint8_t port, serial_baudrate baudRate)
{
    if (wiflyMux == NULL)
        wiflyMux = xSemaphoreCreateRecursiveMutex();
    _resetWifly();
    (void)UART_init(port, baudRate);
    Utils_delayMs(WIFLY_BOOT_MS);
    Log_print("Iniciando Wifly\r");
    WiflyCleanBuffers();
    const uint32_t banner = UART_Scanf(kPort, buffRx, WIFLY_BANNER_MS);
    Log_print("%s", shownText(banner));
}

uint32_t WiflyComand(int UartPort, const char* Comando)
{
    lock();
    if (putLine(Comando))
        sendTx(UartPort, strlen(buffTx));
    WiflyCleanBuffers();
    unlock();
    return 0;
}

uint32_t WiflyComandLog(int UartPort, const char* Comando)
{
    lock();
    sendAndLogReply(UartPort, putLine(Comando) ? strlen(buffTx) : 0);
    WiflyCleanBuffers();
    unlock();
    return 0;
}

uint32_t WiflyConsola(int UartPort)
{
    lock();
    // The module takes "$$$" as the escape only after a pause on its input.
    Utils_delayMs(kGuardMs);
    memcpy(buffTx, "$$$", 4);
    sendAndLogReply(UartPort, 3);
    WiflyCleanBuffers();
    unlock();
    return 0;
}

uint32_t WiflyResponse(int TiempoEspera)
{
    const uint32_t window = TiempoEspera > 0 ? static_cast<uint32_t>(TiempoEspera) : 0;
    sizeAsk = UART_Scanf(kPort, buffRx, window);
    logReply(sizeAsk);
    return 0;
}

uint32_t WiflyConect(const char* Password, const char* Red)
{
    networkPhrase = Password;
    networkName = Red;
    (void)WiflyConsola(kPort);
    joinNetwork();
    return 0;
}

void wiflySetTCPConfig(void)
{
    lock();
    (void)WiflyConsola(kPort);
    (void)WiflyComand(kPort, "set ip proto 2");
    (void)WiflyComand(kPort, kSetDnsName);
    (void)WiflyComand(kPort, "set ip host 0");
    (void)WiflyComand(kPort, kSetRemotePort);
    (void)WiflyComand(kPort, "set com remote 0");
    unlock();
}
