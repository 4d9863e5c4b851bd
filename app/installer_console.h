// The installer's console: lines typed at the terminal on the log console's receive line
// (UART1, RXD1). The only command, `registro`, asks for the event log to be printed; nothing
// typed there changes the panel.
//
// The UART's interrupt handler stores each byte in the port's ring; the mail task reads them
// at its turns, so the panel's tasks never see the console's input. A line ends at CR or LF
// and holds at most INSTALLER_LINE_MAX characters. `registro` is the command as typed (case
// too), with blanks (spaces, tabs) around it ignored; a line of blanks alone is empty and
// gets nothing. Any other line gets the reply "Orden desconocida": one that holds a control
// byte or a byte outside ASCII, one that lost bytes on the way, one longer than
// INSTALLER_LINE_MAX (dropped whole up to its end, one reply for all of it), one that is not
// the command.
#pragma once

#include <stdint.h>

// Characters a line holds, blanks included, before its CR or LF.
#define INSTALLER_LINE_MAX 32u

// Refused lines answered at most in one call; more at once (a paste, line noise) go without
// a reply, so that the console stays free for the panel's lines and the mail task for mail.
#define INSTALLER_REPLIES_PER_TURN 4u

// Before the scheduler starts, after Log_start: the console reads what is typed from now on.
void installerConsoleStart(void);

// The mail task, at its turns: reads the lines typed since the last call, prints the replies
// to the refused ones, and returns true when at least one of them was `registro`.
bool installerConsoleTakeLogRequest(void);
