// WiFly module driver: the command channel and the network join.
//
// Command channel: the module's reset, command mode ("$$$"), command lines sent as
// "<text>\r\n", and 1000 ms reply captures that go to the log unread.
//
// The module echoes what it receives in command mode. An echo that is not read waits in
// the UART's receive FIFO and opens the next logged capture, so the answer to a line that
// carries a secret (the pass phrase, the login) is always taken in here and dropped.
//
// The e-mail's SMTP dialogue is in wifly_mail.cpp; it uses the channel through
// wifly_channel.h.
#include "wifly.h"

#include <string.h>

#include "corvane_settings.h"
#include "gpio.h"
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
}

void logReply(uint32_t count)
{
    Log_print("LOG WiFly: Hemos recibido %d chars con: %s \r", static_cast<int>(count), buffRx);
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
    return static_cast<uint32_t>(textLength(buffRx, sizeof buffRx));
}

WaitClock startWait() { return WaitClock{xTaskGetTickCount()}; }

uint32_t waitStepMs(WaitClock& clock)
{
    Utils_delayMs(1);
    const portTickType now = xTaskGetTickCount();
    const uint32_t passedMs = static_cast<uint32_t>(now - clock.lastTick) * portTICK_RATE_MS;
    clock.lastTick = now;
    return passedMs > 0 ? passedMs : 1u;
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
        if (strstr(buffRx, token) != NULL)
            return;
    }
}

void commandDiscardingAnswer(const char* text)
{
    if (putLine(text))
        sendDiscardingAnswer();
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
    (void)UART_Scanf(kPort, buffRx, WIFLY_BANNER_MS);
    Log_print("%s", buffRx);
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
    if (putLine(Comando))
        sendTx(UartPort, strlen(buffTx));
    (void)WiflyResponse(WIFLY_REPLY_MS);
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
    sendTx(UartPort, 3);
    (void)WiflyResponse(WIFLY_REPLY_MS);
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
    (void)WiflyConsola(kPort);

    lock();
    if (composeWord("set wlan phrase ", Password) && putLine(buffTx))
        sendDiscardingAnswer();
    WiflyCleanBuffers();
    if (kTimeServer[0] != '\0') {
        commandDiscardingAnswer(kSetTimeAddress);
        commandDiscardingAnswer(kSetTimeEnable);
    }
    unlock();

    lock();
    if (composeWord("join ", Red))
        (void)WiflyComandLog(kPort, buffTx);
    unlock();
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
