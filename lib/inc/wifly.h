// WiFly module driver: reset and command mode, command lines with and without a
// logged reply, the network join, and e-mail by SMTP through the module's TCP client.
//
// The module sits on UART3 with its reset input on WIFLY_RESET_PAD. Every use of the
// channel holds `wiflyMux` (recursive, nested at most 3 deep, waited for without a time
// limit); it is always taken before the log port's mutex, never after it.
#pragma once

#include <stdint.h>

#include "FreeRTOS.h"
#include "serial.h"

#define WIFLY_RESET_PAD 62

// Bytes of each driver buffer, terminator included. A command text holds at most
// WIFLY_BUFFER - 3 characters (CR LF and the terminator follow it); a longer one is
// not sent.
#define WIFLY_BUFFER 1000
#define WIFLY_MAX_COMMAND (WIFLY_BUFFER - 3)

// Fixed waits and capture windows, in milliseconds.
#define WIFLY_RESET_MS 1000
#define WIFLY_BOOT_MS 3000
#define WIFLY_BANNER_MS 3000
#define WIFLY_REPLY_MS 1000

// Bounds of the e-mail dialogue, in milliseconds of the driver's own waiting: each reply
// of the module or the relay, and the whole dialogue from "open" to the close after QUIT.
// When a bound passes while a reply is owed, or the relay keeps the connection after
// QUIT, the connection is closed from command mode, which adds at most about 3.5 s.
#define WIFLY_SMTP_REPLY_MS 30000
#define WIFLY_SMTP_DIALOGUE_MS 120000

// Results of wiflyEmail. Only WIFLY_EMAIL_SENT means that the relay took the message.
#define WIFLY_EMAIL_SENT 0
#define WIFLY_EMAIL_UNSENDABLE 1   // recipient, subject or a body line cannot go out whole: nothing was sent
#define WIFLY_EMAIL_NO_CONNECTION 2  // "open" did not connect
#define WIFLY_EMAIL_NO_GREETING 3  // the relay did not greet with 220
#define WIFLY_EMAIL_HELLO_REFUSED 4  // EHLO not answered with 250
#define WIFLY_EMAIL_LOGIN_REFUSED 5  // AUTH LOGIN, user name or password refused
#define WIFLY_EMAIL_SENDER_REFUSED 6
#define WIFLY_EMAIL_RECIPIENT_REFUSED 7
#define WIFLY_EMAIL_DATA_REFUSED 8  // DATA not answered with 354
#define WIFLY_EMAIL_MESSAGE_REFUSED 9  // the reply to "." was not 2xx (or did not come)
#define WIFLY_EMAIL_NO_LOGIN_MECHANISM 10  // the relay wants a login but offers no AUTH LOGIN: none sent
#define WIFLY_EMAIL_NO_NETWORK 11  // "open" failed: the module had no association, and was told to join again

// A body line, after its line end is cut off and a leading "." doubled, holds at most this
// many octets: SMTP allows 998 before CR LF, and the line must fit `buffTx` with its CR LF
// and terminator. An e-mail with a longer line is refused whole (WIFLY_EMAIL_UNSENDABLE).
#define WIFLY_MAX_BODY_LINE WIFLY_MAX_COMMAND

extern xSemaphoreHandle wiflyMux;
extern char buffTx[WIFLY_BUFFER];
extern char buffRx[WIFLY_BUFFER];
extern uint32_t sizeAsk;

// Creates `wiflyMux` (once), pulses the module's reset, opens the UART, and logs
// "Iniciando Wifly\r" and the module's start-up text. Lasts at least 8 s.
void Wifly_init(uint8_t port, serial_baudrate baudRate);

// Sends `Comando` followed by CR LF; no reply is read. `Comando` may be `buffTx` itself.
uint32_t WiflyComand(int UartPort, const char* Comando);
// As WiflyComand, then captures the reply for 1000 ms and logs it.
uint32_t WiflyComandLog(int UartPort, const char* Comando);
// Sends "$$$" alone (command mode), then captures the reply for 1000 ms and logs it.
uint32_t WiflyConsola(int UartPort);
// Captures UART3 for `TiempoEspera` ms into `buffRx`, sets `sizeAsk`, and logs
// "LOG WiFly: Hemos recibido %d chars con: %s \r".
uint32_t WiflyResponse(int TiempoEspera);

// Joins the network `Red` with the pass phrase `Password`; a space in either goes as the
// module's replacement character '$'. The module's answer to the pass-phrase line is
// read and thrown away, so that its echo never reaches the log. The module is told to
// watch its association and join again by itself when it loses it ("set wlan join 1",
// "set wlan linkmon 5"), and with a TIME_SERVER setting to set its clock from it (answers
// dropped). Nothing follows the logged "join" capture: the module stays in command mode.
// The two texts are kept (they must stay): an e-mail whose "open" finds the module without
// an association joins the same network again (WIFLY_EMAIL_NO_NETWORK).
uint32_t WiflyConect(const char* Password, const char* Red);

// Enters command mode and sets the TCP client for the mail relay.
void wiflySetTCPConfig(void);

// Sends one e-mail to `Receiver` through the relay. The three texts must not be the
// driver's own buffers. `Subject` goes out RFC 2047 encoded when it holds anything but
// printable ASCII; `Data` is sent with CR LF line ends (CR LF, LF or a lone CR end a
// line) and dot-stuffed, each line at most WIFLY_MAX_BODY_LINE octets; as 8-bit text
// (BODY=8BITMIME) where the relay offers 8BITMIME, else quoted-printable. The login goes
// out only where the relay offers AUTH LOGIN; without AUTH the message goes without one.
// Every message has a Message-ID in SMTP_HELO_DOMAIN, and a Date once the module's clock
// is synchronised; each call is a new message (see wiflyEmailMessage). Returns
// WIFLY_EMAIL_SENT (0) once the relay has accepted the message, another WIFLY_EMAIL_ value
// otherwise. Logs two module replies: the one to "$$$" and the
// relay's reply to "." (or, when the dialogue ends earlier, the relay's last answer).
uint8_t wiflyEmail(const char* Receiver, const char* Subject, const char* Data);

// What makes every attempt of an e-mail the same message, so that a mailbox shows it once:
// its number among this start's messages and its event's tick, given when it is made; its
// Message-ID's module parts and its Date, fixed by the first attempt that reaches them.
struct WiflyMessageStamp {
    uint32_t sequence;    // 1, 2, ... since the panel started
    uint32_t madeTick;    // the kernel's tick count at its event
    bool idFixed;         // idRestarts and idClock hold the Message-ID's parts
    uint32_t idRestarts;  // the module's restart count, as its first sent attempt read it
    uint32_t idClock;     // the module's clock then
    uint32_t date;        // the event's time, seconds since 1970; 0 until the module's clock is known
    bool tickLost;        // made before the panel's last start: its date can no longer be told from madeTick
};

// Told of a stamp that an attempt has just fixed further (its Message-ID, its Date), before
// the message's text goes out, so that a caller keeping its messages across a power cut can
// keep the stamp too.
typedef void (*WiflyStampFixedFn)(const WiflyMessageStamp* stamp);
void wiflyKeepStamps(WiflyStampFixedFn fixed);

// Seconds since 1970 at the kernel's tick `tick` (one already past), from the module's clock
// as the last e-mail attempt read it; 0 while no attempt has read it synchronised.
uint32_t wiflyDateAt(uint32_t tick);

// A new message, made now: its number and its tick. Only counts and reads: safe in a
// critical section.
void wiflyStampMessage(WiflyMessageStamp* stamp);

// As wiflyEmail, for the message `stamp` made earlier: its Message-ID is the same on every
// attempt, and its Date is the event's time (computed back from the tick when the clock was
// set after the event). `stamp` is updated with what this attempt fixed.
uint8_t wiflyEmailMessage(const char* Receiver, const char* Subject, const char* Data, WiflyMessageStamp* stamp);

// Whether the failure `result` that wiflyEmail has just returned may pass, so that the same
// e-mail is worth trying again later: the relay or the network could not be reached, the
// relay did not answer in time, dropped the connection, or answered 4xx. False for a
// permanent refusal (5xx), for an e-mail that can never go out whole, and for
// WIFLY_EMAIL_SENT. It reads the last dialogue's final reply, so the caller asks before any
// other e-mail starts.
bool wiflyEmailTemporary(uint8_t result);
