#include "uart.h"

#include <string.h>

#include "LPC17xx.h"
#include "ram_code.h"
#include "system_LPC17xx.h"

#define BUFSIZE UART_RX_BUFFER

volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint8_t UART1Buffer[BUFSIZE];
volatile uint8_t UART2Buffer[BUFSIZE];
volatile uint8_t UART3Buffer[BUFSIZE];
volatile uint32_t UART0Count = 0;
volatile uint32_t UART1Count = 0;
volatile uint32_t UART2Count = 0;
volatile uint32_t UART3Count = 0;
volatile uint8_t UART0TxEmpty = 1;
volatile uint8_t UART1TxEmpty = 1;
volatile uint8_t UART2TxEmpty = 1;
volatile uint8_t UART3TxEmpty = 1;
volatile uint32_t UART0Status = 0;
volatile uint32_t UART1Status = 0;
volatile uint32_t UART2Status = 0;
volatile uint32_t UART3Status = 0;

namespace {

constexpr uint32_t kLineErrors = LSR_OE | LSR_PE | LSR_FE | LSR_BI | LSR_RXFE;  // 0x9E
constexpr uint32_t kTimeoutFlag = 0x100u;
constexpr uint32_t kIerReceiving = IER_RBR | IER_THRE | IER_RLS;  // 0x07
constexpr uint32_t kIerPaused = IER_THRE | IER_RLS;               // 0x06
constexpr uint32_t kLcrLatchOpen = 0x83u;                         // 8N1, divisor latch open
constexpr uint32_t kLcr8N1 = 0x03u;
constexpr uint32_t kFcrResetBoth = 0x07u;  // FIFOs on and reset, trigger at one character
constexpr uint32_t kQuietPauseMs = 5u;
// A capture's quiet-period loop ends at the latest this long after its `timeout` wait.
constexpr uint32_t kQuietBoundMs = 1000u;
constexpr uint32_t kPortCount = 4u;

// Bytes each port has stored in its ring since power-up, wrapping at 2^32: a stream reader
// tells from it how many wait and whether the ring has gone round past them.
volatile uint32_t g_received[kPortCount];

struct PortState {
    volatile uint8_t* ring;
    volatile uint32_t* count;
    volatile uint8_t* tx_empty;
    volatile uint32_t* status;
    volatile uint32_t* received;
};

constexpr PortState kPorts[kPortCount] = {
    {UART0Buffer, &UART0Count, &UART0TxEmpty, &UART0Status, &g_received[0]},
    {UART1Buffer, &UART1Count, &UART1TxEmpty, &UART1Status, &g_received[1]},
    {UART2Buffer, &UART2Count, &UART2TxEmpty, &UART2Status, &g_received[2]},
    {UART3Buffer, &UART3Count, &UART3TxEmpty, &UART3Status, &g_received[3]},
};

// Runs `action` on the port's register block. UART1's block has a type of its own; the
// registers used here sit at the same offsets in both.
template <typename Action>
void on_uart(uint32_t port, Action action)
{
    switch (port) {
    case 0: action(LPC_UART0); break;
    case 1: action(LPC_UART1); break;
    case 2: action(LPC_UART2); break;
    default: action(LPC_UART3); break;
    }
}

// The handlers run while flash is erased or programmed too, from SRAM (UART1, UART3): their
// path into the ring is copied into each of them, so it reads nothing of flash.
[[gnu::always_inline]] inline void store(const PortState& p, uint8_t byte)
{
    uint32_t count = *p.count;
    if (count >= BUFSIZE)
        count = 0;
    p.ring[count] = byte;
    count = count + 1u;
    if (count == BUFSIZE)
        count = 0;
    *p.count = count;
    *p.received = *p.received + 1u;
}

// One entry serves the one identity that IIR reports; a source still pending enters again.
template <typename Uart>
[[gnu::always_inline]] inline void serve(Uart* uart, const PortState& p)
{
    const uint32_t identity = ((static_cast<uint32_t>(uart->IIR) & 0xFFu) >> 1u) & 0x07u;
    switch (identity) {
    case IIR_RLS: {
        const uint32_t lsr = uart->LSR;
        if ((lsr & kLineErrors) != 0u) {
            *p.status = lsr;
            (void)static_cast<uint32_t>(uart->RBR);  // the byte at the head is dropped
        } else if ((lsr & LSR_RDR) != 0u) {
            store(p, static_cast<uint8_t>(uart->RBR));
        }
        break;
    }
    case IIR_RDA:
        store(p, static_cast<uint8_t>(uart->RBR));
        break;
    case IIR_CTI:
        *p.status = *p.status | kTimeoutFlag;
        // Only reading RBR clears a time-out: take what waits, as the data branch does.
        while ((uart->LSR & LSR_RDR) != 0u)
            store(p, static_cast<uint8_t>(uart->RBR));
        break;
    case IIR_THRE:
        *p.tx_empty = (uart->LSR & LSR_THRE) != 0u ? 1u : 0u;
        break;
    default:
        break;
    }
}

uint32_t peripheral_clock(uint32_t port)
{
    uint32_t field = 0;
    switch (port) {
    case 0: field = (LPC_SC->PCLKSEL0 >> 6u) & 0x3u; break;
    case 1: field = (LPC_SC->PCLKSEL0 >> 8u) & 0x3u; break;
    case 2: field = (LPC_SC->PCLKSEL1 >> 16u) & 0x3u; break;
    default: field = (LPC_SC->PCLKSEL1 >> 18u) & 0x3u; break;
    }
    switch (field) {
    case 0: return SystemCoreClock / 4u;
    case 1: return SystemCoreClock;
    case 2: return SystemCoreClock / 2u;
    default: return SystemCoreClock / 8u;
    }
}

void select_pins_and_power(uint32_t port)
{
    switch (port) {
    case 0:  // P0.2 TXD0, P0.3 RXD0
        LPC_PINCON->PINSEL0 &= ~0x000000F0u;
        LPC_PINCON->PINSEL0 |= 0x00000050u;
        break;
    case 1:  // P2.0 TXD1, P2.1 RXD1
        LPC_PINCON->PINSEL4 &= ~0x0000000Fu;
        LPC_PINCON->PINSEL4 |= 0x0000000Au;
        break;
    case 2:  // P0.10 TXD2, P0.11 RXD2
        LPC_PINCON->PINSEL0 &= ~0x00F00000u;
        LPC_PINCON->PINSEL0 |= 0x00A00000u;
        LPC_SC->PCONP |= 1u << 24u;
        break;
    default:  // P0.25 TXD3, P0.26 RXD3
        LPC_PINCON->PINSEL1 &= ~0x003C0000u;
        LPC_PINCON->PINSEL1 |= 0x003C0000u;
        LPC_SC->PCONP |= 1u << 25u;
        break;
    }
}

// The divisor latch and the fractional divider that give a baud rate:
// pclk / (16 x divisor x (1 + DIVADDVAL / MULVAL)).
struct Divider {
    uint32_t divisor;
    uint32_t fdr;  // MULVAL in bits 7:4, DIVADDVAL in bits 3:0
};

constexpr uint32_t kFdrOff = 0x10u;  // MULVAL 1, DIVADDVAL 0: the reset value
constexpr uint32_t kMaxDivisor = 0xFFFFu;
// A whole divisor this close to the rate (0.5 %) is kept as it is, without the fraction.
constexpr uint64_t kWholeDivisorTolerance = 200u;

// |rate - baud| as the fraction error / scale, for pclk, divisor and the pair mul, divadd.
struct RateError {
    uint64_t error;
    uint64_t scale;
};

RateError rate_error(uint32_t pclk, uint32_t baud, uint32_t divisor, uint32_t mul, uint32_t divadd)
{
    const uint64_t scale = 16u * static_cast<uint64_t>(divisor) * (mul + divadd);
    const uint64_t rate_scaled = static_cast<uint64_t>(pclk) * mul;
    const uint64_t baud_scaled = static_cast<uint64_t>(baud) * scale;
    return {rate_scaled > baud_scaled ? rate_scaled - baud_scaled : baud_scaled - rate_scaled, scale};
}

// The plain divisor when it is within 0.5 % of the rate; otherwise the divisor and
// fraction pair whose rate comes closest (the chip wants a divisor of 3 or more once a
// fraction is in use).
Divider divider_for(uint32_t pclk, uint32_t baud)
{
    const uint32_t whole = (pclk >> 4u) / baud;
    if (whole >= 1u && whole <= kMaxDivisor) {
        const RateError e = rate_error(pclk, baud, whole, 1u, 0u);
        if (e.error * kWholeDivisorTolerance <= static_cast<uint64_t>(baud) * e.scale)
            return {whole, kFdrOff};
    }
    const uint32_t clamped = whole < 1u ? 1u : (whole > kMaxDivisor ? kMaxDivisor : whole);
    Divider best = {clamped, kFdrOff};
    RateError best_error = rate_error(pclk, baud, best.divisor, 1u, 0u);
    for (uint32_t mul = 1u; mul <= 15u; ++mul) {
        for (uint32_t divadd = 0u; divadd < mul; ++divadd) {
            const uint64_t nearest =
                static_cast<uint64_t>(pclk) * mul / (16u * static_cast<uint64_t>(baud) * (mul + divadd));
            for (uint64_t candidate = nearest; candidate <= nearest + 1u; ++candidate) {
                if (candidate < (divadd == 0u ? 1u : 3u) || candidate > kMaxDivisor)
                    continue;
                const uint32_t divisor = static_cast<uint32_t>(candidate);
                const RateError e = rate_error(pclk, baud, divisor, mul, divadd);
                if (e.error * best_error.scale < best_error.error * e.scale) {
                    best = {divisor, (mul << 4u) | divadd};
                    best_error = e;
                }
            }
        }
    }
    return best;
}

IRQn_Type irq_of(uint32_t port)
{
    switch (port) {
    case 0: return UART0_IRQn;
    case 1: return UART1_IRQn;
    case 2: return UART2_IRQn;
    default: return UART3_IRQn;
    }
}

void set_ier(uint32_t port, uint32_t value)
{
    on_uart(port, [value](auto* uart) { uart->IER = value; });
}

// Opening of a receive window: the ring is written over from index 0.
void receive_open(uint32_t port)
{
    *kPorts[port].count = 0;
    set_ier(port, kIerReceiving);
}

// The ring's first `count` bytes into `string`, followed by a terminator. A NUL byte is
// data like any other: the count, not the terminator, says how much came.
void copy_ring(uint32_t port, char* string, uint32_t count)
{
    const volatile uint8_t* ring = kPorts[port].ring;
    for (uint32_t i = 0; i < count; ++i)
        string[i] = static_cast<char>(ring[i]);
    string[count] = '\0';
}

// End of a receive window: bytes that come later wait in the receive FIFO.
void receive_pause(uint32_t port) { set_ier(port, kIerPaused); }

// Moves a stream's place `bytes` on, in the stream and round the ring.
void stream_skip(UartStream* stream, uint32_t bytes)
{
    stream->taken += bytes;
    stream->index = (stream->index + bytes % BUFSIZE) % BUFSIZE;
}

}  // namespace

uint32_t UART_init(uint32_t PortNum, uint32_t baudRate)
{
    if (PortNum >= kPortCount)
        return FALSE;
    select_pins_and_power(PortNum);
    const uint32_t pclk = peripheral_clock(PortNum);
    const Divider divider = baudRate == 0u ? Divider{0u, kFdrOff} : divider_for(pclk, baudRate);
    on_uart(PortNum, [divider](auto* uart) {
        uart->LCR = kLcrLatchOpen;
        uart->DLM = (divider.divisor >> 8u) & 0xFFu;
        uart->DLL = divider.divisor & 0xFFu;
        uart->FDR = divider.fdr;
        uart->LCR = kLcr8N1;
        uart->FCR = kFcrResetBoth;
    });
    NVIC_EnableIRQ(irq_of(PortNum));
    set_ier(PortNum, kIerReceiving);
    return TRUE;
}

// cppcheck-suppress constParameter ; the interface keeps its non-const buffer type
void UART_Send(uint32_t portNum, uint8_t* BufferPtr, uint32_t Length)
{
    if (portNum >= kPortCount)
        return;
    volatile uint8_t* const tx_empty = kPorts[portNum].tx_empty;
    for (uint32_t i = 0; i < Length; ++i) {
        while ((*tx_empty & 0x01u) == 0u)
            __NOP();
        // Cleared before the write: the interrupt for this byte may come right after it.
        *tx_empty = 0;
        const uint8_t byte = BufferPtr[i];
        on_uart(portNum, [byte](auto* uart) { uart->THR = byte; });
    }
}

uint32_t UART_Scanf(uint32_t portNum, char* string, uint32_t timeout)
{
    if (portNum >= kPortCount)
        return 0;
    receive_open(portNum);
    return UART_ReceiveCapture(portNum, string, timeout);
}

uint32_t UART_ReceiveCapture(uint32_t portNum, char* string, uint32_t timeout)
{
    if (portNum >= kPortCount)
        return 0;
    const volatile uint32_t* const count = kPorts[portNum].count;
    Utils_delayMs(timeout);

    // The count at the end of the wait is the first sample: one quiet pause can end it.
    uint32_t latest = *count;
    uint32_t previous = 0;
    uint32_t waited = 0;
    do {
        previous = latest;
        Utils_delayMs(kQuietPauseMs);
        waited += kQuietPauseMs;
        latest = *count;
    } while (previous != latest && waited < kQuietBoundMs);

    receive_pause(portNum);
    copy_ring(portNum, string, latest);
    UARTClear(portNum);
    return latest;
}

void UART_ReceiveStart(uint32_t portNum)
{
    if (portNum >= kPortCount)
        return;
    receive_open(portNum);
}

uint32_t UART_ReceivePeek(uint32_t portNum, char* string)
{
    if (portNum >= kPortCount)
        return 0;
    uint32_t received = *kPorts[portNum].count;
    if (received > BUFSIZE - 1u)
        received = BUFSIZE - 1u;
    copy_ring(portNum, string, received);
    return received;
}

void UART_ReceiveStop(uint32_t portNum)
{
    if (portNum >= kPortCount)
        return;
    receive_pause(portNum);
    UARTClear(portNum);
}

void UART_StreamStart(uint32_t portNum, UartStream* stream)
{
    if (portNum >= kPortCount)
        return;
    const PortState& p = kPorts[portNum];
    // The two words together, with no byte stored between them: a byte that comes
    // meanwhile waits in the receive FIFO.
    receive_pause(portNum);
    stream->taken = *p.received;
    stream->index = *p.count;
    set_ier(portNum, kIerReceiving);
}

uint32_t UART_StreamRead(uint32_t portNum, UartStream* stream, uint8_t* bytes, uint32_t size, bool* lost)
{
    *lost = false;
    if (portNum >= kPortCount)
        return 0;
    const PortState& p = kPorts[portNum];
    uint32_t copied = 0;
    while (copied < size && stream->taken != *p.received) {
        const uint8_t byte = p.ring[stream->index];
        // Checked after the load: a byte's slot is written again once a whole ring more has
        // come, and then what was loaded may be a newer byte.
        const uint32_t behind = *p.received - stream->taken;
        if (behind > BUFSIZE) {
            stream_skip(stream, behind - BUFSIZE);
            *lost = true;
            continue;
        }
        bytes[copied] = byte;
        ++copied;
        stream_skip(stream, 1u);
    }
    return copied;
}

void UARTClear(uint32_t UARTnumber)
{
    if (UARTnumber >= kPortCount)
        return;
    const PortState& p = kPorts[UARTnumber];
    *p.count = 0;
    // Byte stores, not memset: the ring is shared with the handler.
    for (uint32_t i = 0; i < BUFSIZE; ++i)
        p.ring[i] = 0;
}

void bufferClear(char* buffer, uint16_t size) { memset(buffer, 0, size); }

extern "C" {

void UART0_IRQHandler(void) { serve(LPC_UART0, kPorts[0]); }
CORVANE_RAM_CODE void UART1_IRQHandler(void) { serve(LPC_UART1, kPorts[1]); }
void UART2_IRQHandler(void) { serve(LPC_UART2, kPorts[2]); }
CORVANE_RAM_CODE void UART3_IRQHandler(void) { serve(LPC_UART3, kPorts[3]); }
}
