// Interrupt-driven UART0..UART3: per-port receive ring, transmit-empty flag and
// line-status word, filled by the port's interrupt handler.
//
// The driver takes no lock: one task per port at a time (the serial layer's mutex
// or the WiFly driver's). A port number above 3 is ignored by every operation.
#pragma once

#include <stdint.h>

#include "utils.h"

#define UART_PORT0 0u
#define UART_PORT1 1u
#define UART_PORT2 2u
#define UART_PORT3 3u

#define IER_RBR 0x01u   // receive data available (also gates the character time-out)
#define IER_THRE 0x02u  // transmit holding register empty
#define IER_RLS 0x04u   // receive line status

#define IIR_PEND 0x01u  // reads 0 while an interrupt is pending
#define IIR_RLS 0x03u   // interrupt identities, IIR bits 3:1
#define IIR_RDA 0x02u
#define IIR_CTI 0x06u
#define IIR_THRE 0x01u

#define LSR_RDR 0x01u
#define LSR_OE 0x02u
#define LSR_PE 0x04u
#define LSR_FE 0x08u
#define LSR_BI 0x10u
#define LSR_THRE 0x20u
#define LSR_TEMT 0x40u
#define LSR_RXFE 0x80u

#define UART_RX_BUFFER 1000u

// Per-port state shared between the port's handler and the task using the port.
// Ring: write index Count (0..999), no read index. TxEmpty: 1 when the transmitter
// takes a byte without waiting. Status: bits 7:0 the last LSR that carried an
// error, bit 8 set by a character time-out until the next error store.
extern volatile uint8_t UART0Buffer[UART_RX_BUFFER];
extern volatile uint8_t UART1Buffer[UART_RX_BUFFER];
extern volatile uint8_t UART2Buffer[UART_RX_BUFFER];
extern volatile uint8_t UART3Buffer[UART_RX_BUFFER];
extern volatile uint32_t UART0Count;
extern volatile uint32_t UART1Count;
extern volatile uint32_t UART2Count;
extern volatile uint32_t UART3Count;
extern volatile uint8_t UART0TxEmpty;
extern volatile uint8_t UART1TxEmpty;
extern volatile uint8_t UART2TxEmpty;
extern volatile uint8_t UART3TxEmpty;
extern volatile uint32_t UART0Status;
extern volatile uint32_t UART1Status;
extern volatile uint32_t UART2Status;
extern volatile uint32_t UART3Status;

// Opens the port for 8N1 at `baudRate` with its interrupts on (IER 0x07). The divisor
// (pclk / 16) / baudRate is kept when it runs within 0.5 % of the rate; otherwise the
// divisor and fractional divider pair that comes closest is used (115200 baud at 25 MHz:
// divisor 10, MULVAL 14, DIVADDVAL 5, 115 132 baud). 0 baud gives divisor 0. Returns
// TRUE, FALSE above port 3.
uint32_t UART_init(uint32_t PortNum, uint32_t baudRate);

// Sends `Length` bytes in order, one per transmit-empty interrupt; returns when the
// last one is written to the transmitter. Spins without a time limit.
void UART_Send(uint32_t portNum, uint8_t* BufferPtr, uint32_t Length);

// Captures what arrives during `timeout` ms and until a 5 ms pause without a new
// byte, at most 1000 ms after the `timeout` wait. Writes the bytes into `string`
// (UART_RX_BUFFER bytes), NUL bytes included, followed by a terminator, and returns the
// count received (modulo UART_RX_BUFFER): the count, not the terminator, says how much
// came. Receive interrupts stay off afterwards, so bytes that come later wait in the
// FIFO for the next capture.
uint32_t UART_Scanf(uint32_t portNum, char* string, uint32_t timeout);

// A capture driven by the caller, on the same ring:
//   UART_ReceiveStart: count := 0, receive interrupts on.
//   UART_ReceivePeek: copies the bytes received since the start (the count read once,
//     at most UART_RX_BUFFER - 1) into `string`, followed by a terminator, and returns
//     the count; changes no state.
//   UART_ReceiveCapture: UART_Scanf's capture on the window UART_ReceiveStart opened, so
//     that what came since then (the module's echo of a line being sent) is kept too.
//   UART_ReceiveStop: receive interrupts off, ring cleared.
void UART_ReceiveStart(uint32_t portNum);
uint32_t UART_ReceivePeek(uint32_t portNum, char* string);
uint32_t UART_ReceiveCapture(uint32_t portNum, char* string, uint32_t timeout);
void UART_ReceiveStop(uint32_t portNum);

// A reader of everything the port receives, in order, from the ring as the handler fills
// it: the bytes wait there between reads, up to UART_RX_BUFFER of them. Not for a port that
// also captures (a capture moves the ring's count under the reader).
struct UartStream {
    uint32_t taken;  // bytes the port had received before the next one to read
    uint32_t index;  // the ring index of that next byte
};

// The reader starts at what the port receives from now on.
void UART_StreamStart(uint32_t portNum, UartStream* stream);

// Copies up to `size` bytes received since the last read into `bytes`, in order, and
// returns how many. Bytes the ring overwrote before they were read (more than
// UART_RX_BUFFER came meanwhile) are skipped; `*lost` then says that some are missing
// before the ones returned.
uint32_t UART_StreamRead(uint32_t portNum, UartStream* stream, uint8_t* bytes, uint32_t size, bool* lost);

// Count := 0, then the port's UART_RX_BUFFER ring bytes := 0.
void UARTClear(uint32_t UARTnumber);

// Writes `size` zero bytes from `buffer`.
void bufferClear(char* buffer, uint16_t size);

extern "C" {
void UART0_IRQHandler(void);
void UART1_IRQHandler(void);
void UART2_IRQHandler(void);
void UART3_IRQHandler(void);
}
