#include "log.h"

uint_fast8_t log_port = 0;

uint_fast8_t Log_start(uint_fast8_t port, serial_baudrate baudRate)
{
    log_port = port;
    return Serial_start(port, baudRate);
}

uint_fast16_t Log_print(const char* format, ...)
{
    if (log_port == 0u)
        return 0;
    // Prefix and text under one hold of the port's mutex: another task's message never
    // falls between them.
    va_list args;
    va_start(args, format);
    const uint_fast16_t sent = Serial_vsendPrefixed(log_port, "\nLOG_INFO: ", format, args);
    va_end(args);
    return sent;
}

void Log_hold(void)
{
    if (log_port != 0u)
        Serial_hold(log_port);
}

void Log_release(void)
{
    if (log_port != 0u)
        Serial_release(log_port);
}
