// Why the chip last started, from RSID: read and cleared once at start-up, so that the next
// start finds its own cause alone. The console and the restart e-mail name it.
#pragma once

#include <stdint.h>

enum ResetCause : uint8_t {
    RESET_POWER_ON,    // "encendido"
    RESET_WATCHDOG,    // "watchdog"
    RESET_LOCKUP,      // "bloqueo del procesador"
    RESET_SOFTWARE,    // "petición del programa"
    RESET_PIN,         // "botón de reset"
    RESET_BROWN_OUT,   // "caída de tensión"
    RESET_UNKNOWN,     // "desconocida"
};

// The cause RSID's bits tell. A power-on clears the other bits and sets only those of a cause
// still asserted after it, so it wins; a cause below a later one was already cleared.
ResetCause resetCauseOf(uint32_t rsid);

// Reads RSID, clears the bits it read, returns their cause.
ResetCause resetCauseTake(void);

// The cause in the console's and the e-mail's words.
const char* resetCauseName(ResetCause cause);
