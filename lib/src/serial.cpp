#include "serial.h"

#include <stdio.h>
#include <string.h>

char serialTxBuffer[SERIAL_MAX_PORT][SERIAL_TX_BUFFER];
xSemaphoreHandle mutex_serial[SERIAL_MAX_PORT];

uint_fast8_t Serial_start(uint_fast8_t port, serial_baudrate baudRate)
{
    if (port >= SERIAL_MAX_PORT || baudRate == BAUD_UNSUPORTED)
        return 0;
    // Ports are started from main before the scheduler runs, so the creation needs no guard.
    if (mutex_serial[port] == NULL)
        mutex_serial[port] = xSemaphoreCreateRecursiveMutex();
    if (mutex_serial[port] == NULL)
        return 0;  // kernel heap exhausted: the port stays not started
    xSemaphoreTakeRecursive(mutex_serial[port], portMAX_DELAY);
    (void)UART_init(port, baudRate);
    xSemaphoreGiveRecursive(mutex_serial[port]);
    return 1;
}

uint_fast16_t Serial_vsend(uint_fast8_t port, const char* format, va_list args)
{
    return Serial_vsendPrefixed(port, "", format, args);
}

uint_fast16_t Serial_vsendPrefixed(uint_fast8_t port, const char* prefix, const char* format, va_list args)
{
    if (port >= SERIAL_MAX_PORT || mutex_serial[port] == NULL)
        return 0;
    xSemaphoreTakeRecursive(mutex_serial[port], portMAX_DELAY);
    // The prefix goes out from where it is: the whole buffer stays the text's.
    UART_Send(port, reinterpret_cast<uint8_t*>(const_cast<char*>(prefix)), static_cast<uint32_t>(strlen(prefix)));
    char* const buffer = serialTxBuffer[port];
    // A longer text is cut to what the buffer holds with its terminator.
    // The analyzer loses va_start across the call from Serial_send.
    const int formatted = vsnprintf(buffer, SERIAL_TX_BUFFER, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    uint16_t lenBuff = 0;
    if (formatted > 0)
        lenBuff = static_cast<uint16_t>(
            static_cast<uint32_t>(formatted) < SERIAL_TX_BUFFER ? static_cast<uint32_t>(formatted)
                                                                : SERIAL_TX_BUFFER - 1u);
    // A cut text keeps its line's end: without it the next line would start mid-screen.
    if (static_cast<uint32_t>(lenBuff) < static_cast<uint32_t>(formatted)) {
        const size_t formatLength = strlen(format);
        if (formatLength > 0 && (format[formatLength - 1] == '\r' || format[formatLength - 1] == '\n'))
            buffer[lenBuff - 1u] = format[formatLength - 1];
    }
    UART_Send(port, reinterpret_cast<uint8_t*>(buffer), lenBuff);
    xSemaphoreGiveRecursive(mutex_serial[port]);
    return lenBuff;
}

void Serial_hold(uint_fast8_t port)
{
    if (port < SERIAL_MAX_PORT && mutex_serial[port] != NULL)
        xSemaphoreTakeRecursive(mutex_serial[port], portMAX_DELAY);
}

void Serial_release(uint_fast8_t port)
{
    if (port < SERIAL_MAX_PORT && mutex_serial[port] != NULL)
        xSemaphoreGiveRecursive(mutex_serial[port]);
}

uint_fast16_t Serial_send(uint_fast8_t port, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint_fast16_t sent = Serial_vsend(port, format, args);
    va_end(args);
    return sent;
}
