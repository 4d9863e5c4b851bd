/*
 * Collects what happens during a run in one process-wide log and turns its records into JSON
 * lines. Recorder functions stamp the current cycle and append a record, but serial bytes go
 * through append_bytes, which extends the stream's record while it is open. UART3 bytes pass a
 * redaction filter before they are stored; secrets known by value are hidden only in to_json_line,
 * so the records themselves are not changed by that step.
 */
#include "sim/board/trace.h"

#include <stdio.h>

#include "sim/board/trace_redaction.h"
#include "sim/core/clock.h"

namespace sim::trace {
namespace {

// Built on first use, so a recorder that runs during static initialisation finds it ready. An
// append may move the records, so a reference to one of them must not be kept across it.
std::vector<Record>& log()
{
    static std::vector<Record> records;
    return records;
}

// Bytes of one stream join the stream's open record, so that the trace holds one
// record per line rather than per byte. The console's lines begin with LF (each log
// message starts with one); the module's lines end with LF.
void append_bytes(Kind kind, std::string_view name, std::string_view bytes)
{
    // The search goes back over records of other kinds and streams, so a pin change in the middle
    // of a line does not split the line. Joined bytes keep the cycle of the record's first bytes.
    // Only the stream's newest record is a candidate: if that is closed, a new one begins.
    auto& records = log();
    const bool starts_line = kind == Kind::Console && !bytes.empty() && bytes.front() == '\n';
    for (auto it = records.rbegin(); it != records.rend() && !starts_line; ++it) {
        if (it->kind != kind || it->name != name)
            continue;
        // A trailing LF closes a module line, so "OK\r\n" followed by "X" gives two records. A
        // console record stays open after its LF: "\n" followed by "x" gives "\nx".
        const bool closed = kind != Kind::Console && !it->text.empty() && it->text.back() == '\n';
        if (!closed) {
            it->text.append(bytes);
            return;
        }
        break;
    }
    records.push_back(Record{g_clock.now, kind, std::string(name), 0, std::string(bytes), {}, {}, {}});
}

// Bytes of a well-formed UTF-8 sequence at text[i] (lead byte at or above 0x80); 0 when
// none starts there.
size_t utf8_sequence(std::string_view text, size_t i)
{
    // Reads past the end give 0, which is below the allowed ranges, so a sequence cut off by the
    // end of the text is rejected without reading outside it.
    const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned lead = at(0);
    size_t length = 0;
    // The range allowed for the second byte; some lead bytes narrow it below. Later bytes use the
    // full 0x80 to 0xbf.
    unsigned low = 0x80;
    unsigned high = 0xbf;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so two-byte leads start at 0xc2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // The lower bound after 0xf0 excludes overlong forms; the upper bound after 0xf4 keeps the
        // value within U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned c = at(k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf))
            return 0;
    }
    return length;
}

}  // namespace

// A JSON string of the bytes. UTF-8 passes through; a byte outside a well-formed UTF-8
// sequence (a flaky module's garbage) is written as the escape \udcXX, the lone
// surrogate that stands for byte XX, so that the line stays JSON and keeps the byte.
void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    char buf[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (const size_t length = utf8_sequence(text, i); length > 0) {
                out.append(text.substr(i, length));
                // The loop's own increment steps over the sequence's last byte.
                i += length - 1;
            } else {
                snprintf(buf, sizeof buf, "\\udc%02x", c);
                out += buf;
            }
        }
    }
    out += '"';
}

void pin(std::string_view name, int level)
{
    log().push_back(Record{g_clock.now, Kind::Pin, std::string(name), level, {}, {}, {}, {}});
}

void console(std::string_view bytes) { append_bytes(Kind::Console, "", bytes); }
void uart3(bool from_chip, std::string_view bytes)
{
    // One filter for both directions and the whole run: a secret may span calls, and a relay reply
    // seen in one direction ends the hiding in the other.
    static Uart3Redaction redaction;
    // Nothing is left of a chunk that lies wholly inside a secret. It is not passed on, because
    // append_bytes would start an empty record if none were open.
    const std::string kept = redaction.filter(from_chip, bytes);
    if (!kept.empty())
        append_bytes(Kind::Uart3, from_chip ? "tx" : "rx", kept);
}

void email(std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
           const std::vector<std::pair<std::string, std::string>>& headers)
{
    // The body goes into `text`, which stands before the addresses in Record; the 0 before the
    // headers is `count`.
    log().push_back(Record{g_clock.now, Kind::Email, {}, 0, std::string(body), std::string(from), std::string(to),
                           std::string(subject), 0, headers});
}

void tcp_open(std::string_view address, uint16_t port)
{
    log().push_back(Record{g_clock.now, Kind::Tcp, "open", port, std::string(address), {}, {}, {}});
}

void tcp_closed(std::string_view by)
{
    log().push_back(Record{g_clock.now, Kind::Tcp, "closed", 0, std::string(by), {}, {}, {}});
}

void reset(std::string_view cause) { log().push_back(Record{g_clock.now, Kind::Reset, std::string(cause), 0, {}, {}, {}, {}}); }

void stall(std::string_view cause) { log().push_back(Record{g_clock.now, Kind::Stall, std::string(cause), 0, {}, {}, {}, {}}); }

void flash_erases(int sector, uint32_t count)
{
    log().push_back(Record{g_clock.now, Kind::Flash, {}, sector, {}, {}, {}, {}, count});
}

const std::vector<Record>& records() { return log(); }

std::string to_json_line(const Record& record)
{
    // Works on a copy, so writing a line leaves the log as it was.
    const Record r = with_secrets_hidden(record);
    std::string out = "{\"t_us\":";
    // Integer division, so part of a microsecond is dropped: at 100 cycles per microsecond, cycle
    // 299 gives 2.
    out += std::to_string(r.cycle / (kCoreHz / 1'000'000));
    switch (r.kind) {
    case Kind::Pin:
        out += ",\"kind\":\"pin\",\"pin\":";
        append_json_string(out, r.name);
        out += ",\"level\":" + std::to_string(r.level);
        break;
    case Kind::Console:
        out += ",\"kind\":\"console\",\"text\":";
        append_json_string(out, r.text);
        break;
    case Kind::Uart3:
        out += ",\"kind\":\"uart3\",\"dir\":";
        append_json_string(out, r.name);
        out += ",\"text\":";
        append_json_string(out, r.text);
        break;
    case Kind::Email:
        out += ",\"kind\":\"email\",\"from\":";
        append_json_string(out, r.from);
        out += ",\"to\":";
        append_json_string(out, r.to);
        out += ",\"subject\":";
        append_json_string(out, r.subject);
        out += ",\"body\":";
        append_json_string(out, r.text);
        // An array of pairs rather than an object, which keeps the order of the fields and any
        // repeated names.
        out += ",\"headers\":[";
        for (size_t i = 0; i < r.headers.size(); ++i) {
            out += i ? ",[" : "[";
            append_json_string(out, r.headers[i].first);
            out += ',';
            append_json_string(out, r.headers[i].second);
            out += ']';
        }
        out += ']';
        break;
    case Kind::Tcp:
        out += ",\"kind\":\"tcp\",\"event\":";
        append_json_string(out, r.name);
        if (r.name == "open") {
            out += ",\"address\":";
            append_json_string(out, r.text);
            out += ",\"port\":" + std::to_string(r.level);
        } else {
            out += ",\"by\":";
            append_json_string(out, r.text);
        }
        break;
    case Kind::Reset:
        out += ",\"kind\":\"reset\",\"cause\":";
        append_json_string(out, r.name);
        break;
    case Kind::Stall:
        out += ",\"kind\":\"stall\",\"cause\":";
        append_json_string(out, r.name);
        break;
    case Kind::Flash:
        out += ",\"kind\":\"flash\",\"sector\":" + std::to_string(r.level) + ",\"erases\":" + std::to_string(r.count);
        break;
    }
    out += '}';
    return out;
}

}  // namespace sim::trace
