// Linked into a test build of the whole firmware, with two of main's calls wrapped at link
// time, to wire in the installer's console as main does: it starts just after the log, where
// the event log starts, and the mail task takes its request at the turn where it prints the
// log. Everything else is the firmware as shipped.
#include <stdint.h>

#include "event_log.h"
#include "installer_console.h"

extern "C" {

// eventLogStart(uint8_t) and eventLogPrintTurn(), by their linker names.
void __real__Z13eventLogStarth(uint8_t cause);
void __real__Z17eventLogPrintTurnv(void);

void __wrap__Z13eventLogStarth(uint8_t cause)
{
    installerConsoleStart();
    __real__Z13eventLogStarth(cause);
}

void __wrap__Z17eventLogPrintTurnv(void)
{
    if (installerConsoleTakeLogRequest())
        eventLogPrintStart();
    __real__Z17eventLogPrintTurnv();
}

}  // extern "C"
