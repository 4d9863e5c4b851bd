#include "installer_console.h"

#include "log.h"
#include "uart.h"

namespace {

constexpr char kCommand[] = "registro";
constexpr uint32_t kCommandLength = sizeof kCommand - 1u;

// Bytes taken from the ring at a time; a call reads at most one ring's worth, so that a
// terminal that never stops sending cannot hold the mail task.
constexpr uint32_t kChunk = 64u;

enum class Verdict { Empty, Command, Refused };

// The line being typed: its first INSTALLER_LINE_MAX characters, and whether it is refused
// whatever it turns out to say.
struct Line {
    char text[INSTALLER_LINE_MAX];
    uint32_t length;
    bool refused;
};

UartStream stream;
Line line;

bool isBlank(uint8_t byte) { return byte == ' ' || byte == '\t'; }
// What a line may hold: printable ASCII, and the tab, a blank.
bool isCharacter(uint8_t byte) { return (byte >= 0x20u && byte < 0x7Fu) || byte == '\t'; }

void add(uint8_t byte)
{
    // Too long: refused, and what follows up to its end goes with it.
    if (line.length == INSTALLER_LINE_MAX) {
        line.refused = true;
        return;
    }
    if (!isCharacter(byte))
        line.refused = true;
    line.text[line.length] = static_cast<char>(byte);
    line.length = line.length + 1u;
}

bool isCommand(const char* text, uint32_t length)
{
    if (length != kCommandLength)
        return false;
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != kCommand[i])
            return false;
    return true;
}

// The line ends: what it was, and the next one starts empty.
Verdict end()
{
    uint32_t first = 0;
    uint32_t last = line.length;
    while (first < last && isBlank(static_cast<uint8_t>(line.text[first])))
        ++first;
    while (last > first && isBlank(static_cast<uint8_t>(line.text[last - 1u])))
        --last;
    Verdict verdict = Verdict::Refused;
    if (!line.refused && first == last)
        verdict = Verdict::Empty;
    else if (!line.refused && isCommand(line.text + first, last - first))
        verdict = Verdict::Command;
    line.length = 0;
    line.refused = false;
    return verdict;
}

}  // namespace

void installerConsoleStart(void)
{
    line.length = 0;
    line.refused = false;
    UART_StreamStart(UART_PORT1, &stream);
}

bool installerConsoleTakeLogRequest(void)
{
    bool requested = false;
    uint32_t refused = 0;
    uint8_t bytes[kChunk];
    for (uint32_t read = 0; read < UART_RX_BUFFER;) {
        bool lost = false;
        const uint32_t count = UART_StreamRead(UART_PORT1, &stream, bytes, kChunk, &lost);
        // The line being typed lost bytes: whatever reached us of it is not what was typed.
        if (lost)
            line.refused = true;
        if (count == 0u)
            break;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t byte = bytes[i];
            if (byte != '\r' && byte != '\n') {
                add(byte);
                continue;
            }
            const Verdict verdict = end();
            if (verdict == Verdict::Command)
                requested = true;
            else if (verdict == Verdict::Refused)
                ++refused;
        }
        read += count;
    }
    for (uint32_t i = 0; i < refused && i < INSTALLER_REPLIES_PER_TURN; ++i)
        Log_print("Orden desconocida\r");
    return requested;
}
