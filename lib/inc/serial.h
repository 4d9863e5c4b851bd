// Formatted output channels over the UARTs: one mutex and one formatting buffer per
// port, so that one message goes out whole. Send only; no receive path.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "FreeRTOS.h"
#include "semphr.h"
#include "uart.h"

#define SERIAL_TX_BUFFER 1000u  // terminator included: a message has at most 999 characters
#define SERIAL_RX_BUFFER 1000u
#define SERIAL_PORT0 UART_PORT0
#define SERIAL_PORT1 UART_PORT1
#define SERIAL_PORT2 UART_PORT2
#define SERIAL_PORT3 UART_PORT3
#define SERIAL_MAX_PORT 4u

// Rates in baud, passed unchanged to UART_init; only BAUD_UNSUPORTED is refused.
typedef enum serial_baudrates : uint32_t {
    BAUD_UNSUPORTED = 0,
    BAUD_9600 = 9600,
    BAUD_19200 = 19200,
    BAUD_57600 = 57600,
    BAUD_115200 = 115200,
} serial_baudrate;

// Written only by the holder of the port's mutex.
extern char serialTxBuffer[SERIAL_MAX_PORT][SERIAL_TX_BUFFER];
// NULL while the port is not started; created by the first Serial_start, never deleted.
extern xSemaphoreHandle mutex_serial[SERIAL_MAX_PORT];

// Creates the port's mutex if there is none and opens the UART under it. Returns 1;
// 0 for a port number of 4 or more, BAUD_UNSUPORTED, or a mutex the kernel could not
// create (the port then stays not started).
uint_fast8_t Serial_start(uint_fast8_t port, serial_baudrate baudRate);

// Formats into the port's buffer and sends it, under the port's mutex. A text longer
// than 999 characters is cut to 999; when the format ends a line (CR or LF), the cut text
// still ends it, so the console's next line starts at the margin. Returns the characters
// sent; 0 for an invalid or not started port.
uint_fast16_t Serial_vsend(uint_fast8_t port, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// As Serial_vsend, with `prefix` sent before the text under the same hold of the mutex, so
// that no other message can fall between the two. Returns the text's length alone.
uint_fast16_t Serial_vsendPrefixed(uint_fast8_t port, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
uint_fast16_t Serial_send(uint_fast8_t port, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Holds the port's mutex across several messages of one task, so that no other task's
// message falls between them (the mutex is recursive: the sends inside take it again).
// Nothing happens for an invalid or not started port.
void Serial_hold(uint_fast8_t port);
void Serial_release(uint_fast8_t port);
