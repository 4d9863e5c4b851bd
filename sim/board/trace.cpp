#include "sim/board/trace.h"

#include <stdio.h>

#include "sim/board/trace_redaction.h"
#include "sim/core/clock.h"

namespace sim::trace {
namespace {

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
    auto& records = log();
    const bool starts_line = kind == Kind::Console && !bytes.empty() && bytes.front() == '\n';
    for (auto it = records.rbegin(); it != records.rend() && !starts_line; ++it) {
        if (it->kind != kind || it->name != name)
            continue;
        const bool closed = kind != Kind::Console && !it->text.empty() && it->text.back() == '\n';
        if (!closed) {
            it->text.append(bytes);
            return;
        }
        break;
    }
    records.push_back(Record{g_clock.now, kind, std::string(name), 0, std::string(bytes), {}, {}, {}});
}

void json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);  // UTF-8 passes through
            }
        }
    }
    out += '"';
}

}  // namespace

void pin(std::string_view name, int level)
{
    log().push_back(Record{g_clock.now, Kind::Pin, std::string(name), level, {}, {}, {}, {}});
}

void console(std::string_view bytes) { append_bytes(Kind::Console, "", bytes); }
void uart3(bool from_chip, std::string_view bytes)
{
    static Uart3Redaction redaction;
    const std::string kept = redaction.filter(from_chip, bytes);
    if (!kept.empty())
        append_bytes(Kind::Uart3, from_chip ? "tx" : "rx", kept);
}

void email(std::string_view from, std::string_view to, std::string_view subject, std::string_view body)
{
    log().push_back(Record{g_clock.now, Kind::Email, {}, 0, std::string(body), std::string(from), std::string(to),
                           std::string(subject)});
}

const std::vector<Record>& records() { return log(); }

std::string to_json_line(const Record& r)
{
    std::string out = "{\"t_us\":";
    out += std::to_string(r.cycle / (kCoreHz / 1'000'000));
    switch (r.kind) {
    case Kind::Pin:
        out += ",\"kind\":\"pin\",\"pin\":";
        json_string(out, r.name);
        out += ",\"level\":" + std::to_string(r.level);
        break;
    case Kind::Console:
        out += ",\"kind\":\"console\",\"text\":";
        json_string(out, r.text);
        break;
    case Kind::Uart3:
        out += ",\"kind\":\"uart3\",\"dir\":";
        json_string(out, r.name);
        out += ",\"text\":";
        json_string(out, r.text);
        break;
    case Kind::Email:
        out += ",\"kind\":\"email\",\"from\":";
        json_string(out, r.from);
        out += ",\"to\":";
        json_string(out, r.to);
        out += ",\"subject\":";
        json_string(out, r.subject);
        out += ",\"body\":";
        json_string(out, r.text);
        break;
    }
    out += '}';
    return out;
}

}  // namespace sim::trace
