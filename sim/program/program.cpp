/*
 * Turns a command line into one simulated run and its exit status. Options, scenario and output
 * paths are settled before the board powers up; then the scenario's actions are queued, the
 * firmware boots and the clock advances in slices. The trace is the shared record: console text,
 * the e-mail summary, the trace file, the waveform and the expectation checks are drawn from it.
 * The starting pad levels must be sampled after power_up() and before the scenario or the firmware
 * can change them. A fault or an unended stall gives status 3, a failed expectation 1, refused
 * input or a failed file 2.
 */
#include "sim/program/program.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/stall.h"
#include "sim/emu/engine.h"
#include "sim/periph/flash.h"
#include "sim/periph/pins.h"
#include "sim/program/console.h"
#include "sim/program/console_follower.h"
#include "sim/program/demo.h"
#include "sim/program/expectations.h"
#include "sim/program/flash_cut.h"
#include "sim/program/flash_file.h"
#include "sim/program/image_settings.h"
#include "sim/program/options.h"
#include "sim/program/relay_control.h"
#include "sim/program/runner.h"
#include "sim/program/scenario.h"
#include "sim/program/shown_text.h"
#include "sim/program/vcd.h"
#include "sim/serve/served_run.h"

namespace sim::program {
namespace {

// One slice is 10 ms, or 1,000,000 cycles at 100 cycles per microsecond. It sets how often the
// main loop prints console text and looks for a fault.
constexpr uint64_t kSliceCycles = sim::cycles_from_ms(10);
constexpr uint64_t kBenchCycles = sim::cycles_from_s(60);

// A text as one quoted field: control characters escaped, UTF-8 kept.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and send
        // them into the c < 0x20 branch. As unsigned they fall through to the last branch and are
        // copied as they are.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// With a real relay the messages leave the simulation, so only their destination is told.
// Otherwise the Email records of the trace are numbered from 1 in trace order, so this must be
// called after the run has finished.
std::string email_summary(const Options& o)
{
    if (!o.relay_host.empty())
        return "e-mails went to the SMTP server at " + o.relay_host + ":" + std::to_string(o.relay_port) + "\n";
    std::string out;
    int n = 0;
    for (const auto& r : sim::trace::records()) {
        if (r.kind != sim::trace::Kind::Email)
            continue;
        // The body's own line end is the message format's, not the text's.
        std::string body = r.text;
        // Just one line end is dropped: a body "Hi\r\n\r\n" is shown as "Hi\r\n", so a blank line
        // in the text itself stays visible.
        if (body.ends_with("\r\n"))
            body.resize(body.size() - 2);
        out += "e-mail " + std::to_string(++n) + ": from " + r.from + " to " + r.to + ", subject " +
               quoted(r.subject) + ", body " + quoted(body) + "\n";
    }
    if (n == 0)
        out = "no e-mail accepted by the relay\n";
    return out;
}

// The whole of a file or stream; empty on success, else why it cannot be read (a
// directory, a closed descriptor, a read error).
std::string read_all(int fd, std::string& text)
{
    // Bytes are appended to `text` as they arrive, so after an error it holds the part read before
    // it. Callers must look at the returned reason before they use the text.
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            return "";
        if (n < 0) {
            // A signal can interrupt read() before it delivers data; that is no failure, so the
            // read is tried again.
            if (errno == EINTR)
                continue;
            return strerror(errno);
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

std::string read_scenario(const std::string& path, std::string& text)
{
    if (path == "-")
        return read_all(STDIN_FILENO, text);
    // Opening a directory for reading succeeds on Linux; the read in read_all() then fails and
    // supplies the reason. Standard input, taken for "-", is not opened here and so is not closed
    // either.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    const std::string why = read_all(fd, text);
    close(fd);
    return why;
}

// The levels stand in the order of observed_pads(), one entry per pad. The expectation check and
// the waveform receive this same vector as the state before the first record.
std::vector<int> pad_levels()
{
    std::vector<int> levels;
    for (const auto& pad : observed_pads())
        levels.push_back(sim::pins::level(pad.port, pad.pin));
    return levels;
}

// The trace ends with each flash sector that was erased in the run, and how often.
void record_erase_counts()
{
    // Sectors with no erase get no record. This appends to the trace, so it has to run before the
    // trace file is written.
    const auto counts = sim::flash::erase_counts();
    for (int sector = 0; sector < sim::flash::kSectors; ++sector)
        if (counts[sector])
            sim::trace::flash_erases(sector, counts[sector]);
}

// The native firmware, or the board image on the emulated engine.
bool boot_firmware(const Options& o, std::ostream& err)
{
    if (o.image_file.empty()) {
        sim::boot();
        return true;
    }
    sim::emu::EngineOptions engine;
    engine.stacks = o.stacks;
    // The settings are compared first, and the || keeps boot_image() from running when they do not
    // match. Either step leaves its reason in `why`, and the callers turn false into exit status
    // 2.
    std::string why = image_settings_mismatch(o.image_file);
    if (!why.empty() || !sim::emu::boot_image(o.image_file, engine, why)) {
        err << "corvane-sim: --image " << shown_text(o.image_file, kShownNameBytes) << ": " << why << "\n";
        return false;
    }
    return true;
}

// A fault ends the run: its report, and exit status 3. So does a stall the watchdog has not
// ended by the run's end.
int fault_status(std::ostream& err)
{
    // A fault is looked for before a stall, so when both exist the fault is the one reported. A
    // stall is dressed as a Fault to share the report's format, with its own cycle and place and
    // no value for the third field.
    const sim::Fault* fault = sim::current_fault();
    if (fault) {
        err << "corvane-sim: " << sim::fault_report(*fault);
        return 3;
    }
    if (const sim::stall::Stall* stall = sim::stall::stalled()) {
        const sim::Fault unended{stall->cause + " (the watchdog had not restarted the board by the run's end)",
                                 std::nullopt, stall->cycle, stall->where};
        err << "corvane-sim: " << sim::fault_report(unended);
        return 3;
    }
    return 0;
}

// A stall the watchdog will end is told on the terminal as it happens (and in the trace).
std::ostream* g_stall_terminal = nullptr;

// The callback receives only the stall, so the stream comes through g_stall_terminal.
// run_program() must set that pointer before it registers this function.
void tell_stall(const sim::stall::Stall& stall)
{
    *g_stall_terminal << "corvane-sim: " << stall.cause << ", at " << format_time(stall.cycle)
                      << "; the watchdog runs and will restart the board\n"
                      << stall.where;
}

// Judges the run against the scenario's expectations: 0 when they hold, 1 otherwise.
// E-mail checks need the built-in relay: with --relay the messages went elsewhere.
int report_expectations(const std::string& name, const Scenario& scenario, const std::vector<int>& initial_levels,
                        const Options& o, std::ostream& err)
{
    // With --relay, e-mail checks are set aside and counted; they cannot turn the status into 1.
    // The count also goes to expectation_lines(), so the summary can tell them from the checked
    // ones.
    std::vector<Expectation> checked;
    size_t about_emails = 0;
    for (const Expectation& e : scenario.expectations) {
        if (!o.relay_host.empty() && (e.check == Check::Email || e.check == Check::EmailCount))
            ++about_emails;
        else
            checked.push_back(e);
    }
    if (about_emails > 0)
        err << "corvane-sim: " << about_emails << " e-mail expectation" << (about_emails == 1 ? "" : "s")
            << " not checked: the e-mails went to the SMTP server\n";
    const ExpectationReport report = check_expectations(checked, initial_levels, sim::trace::records(), sim::now());
    err << expectation_lines(name, report, about_emails, sim::now());
    return report.failures.empty() ? 0 : 1;
}

// Needs no scenario: it boots the firmware and runs 60 simulated seconds in one call, with no
// slices or console output in between that would add to the wall time. The boot is outside the
// measured span.
int bench(const Options& o, std::ostream& out, std::ostream& err)
{
    sim::power_up();
    if (!boot_firmware(o, err))
        return 2;
    const auto start = std::chrono::steady_clock::now();
    sim::run_until(kBenchCycles);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    // Taken from the clock, not from kBenchCycles, so the rate reflects the time actually
    // simulated. For example, 60 s simulated in 4 s of wall time gives 15.00.
    const double simulated = static_cast<double>(sim::now()) / static_cast<double>(sim::kCoreHz);
    char line[200];
    snprintf(line, sizeof line, "%.1f s of simulated time in %.3f s of wall time: %.2f simulated s per wall s\n",
             simulated, wall.count(), wall.count() > 0 ? simulated / wall.count() : 0.0);
    out << line;
    if (!o.image_file.empty()) {
        // The instruction statistics exist for the emulated engine, so they are printed only with
        // an image. Exceptions are divided by simulated seconds and then by 1000: 600,000 in 60 s
        // are 10 per ms.
        const auto stats = sim::emu::statistics();
        snprintf(line, sizeof line,
                 "%llu instructions (%.1f M per wall s), %llu exceptions (%.0f per simulated ms)\n",
                 static_cast<unsigned long long>(stats.instructions),
                 wall.count() > 0 ? static_cast<double>(stats.instructions) / wall.count() / 1e6 : 0.0,
                 static_cast<unsigned long long>(stats.exceptions),
                 simulated > 0 ? static_cast<double>(stats.exceptions) / simulated / 1000.0 : 0.0);
        out << line;
    }
    return fault_status(err);
}

}  // namespace

int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    const OptionsResult parsed = parse_options(argc, argv);
    if (!parsed.error.empty()) {
        err << "corvane-sim: " << parsed.error << "\n";
        return 2;
    }
    const Options& o = parsed.options;
    if (o.help) {
        out << usage();
        return 0;
    }
    if (o.bench)
        return bench(o, out, err);

    std::string name = "demo";
    std::string text;
    // Serving without a scenario file leaves `text` empty, which parses to a scenario without
    // actions. Without serving, the built-in demo takes its place and goes through the same parser
    // as a file.
    if (o.scenario_file.empty() && o.serve) {
        name = "page";  // the board idle, for the page to drive
    } else if (o.scenario_file.empty()) {
        text = demo_scenario();
    } else {
        name = o.scenario_file == "-" ? "stdin" : shown_text(o.scenario_file, kShownNameBytes);
        const std::string why = read_scenario(o.scenario_file, text);
        if (!why.empty()) {
            err << "corvane-sim: cannot read the scenario " << name << ": " << why << "\n";
            return 2;
        }
    }
    const ParseResult scenario = parse_scenario(text);
    if (scenario.error) {
        err << "corvane-sim: " << name << ":" << scenario.error->line << ": " << scenario.error->message << "\n";
        return 2;
    }

    // Both files are opened before the run, so a path that cannot be written is reported at once
    // and not after a long simulation. Opening truncates: a run refused later leaves the file
    // empty.
    std::ofstream trace_out;
    std::ofstream vcd_out;
    if (!o.trace_file.empty()) {
        trace_out.open(o.trace_file, std::ios::binary | std::ios::trunc);
        if (!trace_out) {
            err << "corvane-sim: --trace: cannot write " << shown_text(o.trace_file, kShownNameBytes) << "\n";
            return 2;
        }
    }
    if (!o.vcd_file.empty()) {
        vcd_out.open(o.vcd_file, std::ios::binary | std::ios::trunc);
        if (!vcd_out) {
            err << "corvane-sim: --vcd: cannot write " << shown_text(o.vcd_file, kShownNameBytes) << "\n";
            return 2;
        }
    }

    sim::power_up();
    g_stall_terminal = &err;
    sim::stall::on_stall(tell_stall);
    if (!o.relay_host.empty()) {
        const std::string why = use_real_relay(o.relay_host, o.relay_port, o.relay_wait_ms);
        if (!why.empty()) {
            err << "corvane-sim: --relay " << shown_text(o.relay_host, kShownNameBytes) << ":" << o.relay_port << ": " << why << "\n";
            return 2;
        }
    }
    // Sampled between power-up and boot, when no scenario event has run yet. A later sample would
    // already contain changes that the trace also records.
    const std::vector<int> initial_levels = pad_levels();
    schedule_scenario(scenario.scenario);
    if (o.flash_cut)
        arm_flash_cut(*o.flash_cut);
    // An explicit --until time wins over the scenario, even over its `end` line.
    const uint64_t stop = o.until_cycle ? *o.until_cycle : scenario.scenario.stop_cycle();

    ConsoleRenderer console(o.timestamps);
    ConsoleFollower follower(console);
    if (!boot_firmware(o, err))
        return 2;
    if (!o.flash_file.empty()) {
        // The saved contents go in after the boot call and before the first slice of the run.
        const std::string why = load_flash(o.flash_file);
        if (!why.empty()) {
            err << "corvane-sim: --flash " << shown_text(o.flash_file, kShownNameBytes) << ": " << why << "\n";
            return 2;
        }
    }
    if (o.serve) {
        // The served run uses the same follower, renderer and apply_action() as a scripted one.
        // The lambda captures locals by reference, which holds because serve_board() is called
        // while they are alive. A nonzero status returns at once, so no summary or output file is
        // written then.
        const sim::serve::ServedRun served{o, text, scenario.scenario, initial_levels, [&] {
                                               follower.poll(sim::trace::records());
                                               out << console.take_lines() << std::flush;
                                           },
                                           apply_action};
        if (const int status = sim::serve::serve_board(served, err); status != 0)
            return status;
    }
    const auto wall_start = std::chrono::steady_clock::now();
    while (!o.serve && sim::now() < stop && !sim::current_fault()) {
        // The last slice is cut to end exactly at `stop`: a stop at 25 ms gives slices ending at
        // 10, 20 and 25 ms.
        const uint64_t next = std::min(stop, sim::now() + kSliceCycles);
        sim::run_until(next);
        follower.poll(sim::trace::records());
        out << console.take_lines();
        if (o.realtime) {
            out.flush();
            // The wake-up time is counted from the start of the run, not from the last slice, so
            // small delays do not add up. At 100 cycles per microsecond, 1,000,000 cycles become
            // 10,000 us. If the simulation is behind, the time has passed and the sleep returns at
            // once.
            std::this_thread::sleep_until(wall_start + std::chrono::microseconds(sim::now() / 100));
        }
    }
    // The loop may not have run at all, as when serving or with a stop at 0, so the remaining
    // records are gathered once more before finish() closes the console text.
    follower.poll(sim::trace::records());
    out << console.finish();
    // After a fault the run is cut short: its trace and waveform show up to the fault.
    const bool faulted = sim::current_fault() != nullptr;
    if (!faulted) {
        out << "\n" << email_summary(o);
        if (o.stacks)
            out << "\n" << sim::emu::stack_report();
        if (o.flash_report)
            out << "\n" << sim::flash::erase_report() << sim::flash::operation_report();
        if (o.flash_cut)
            out << "\n" << flash_cut_report();
    }
    // Placed after the summaries and before the trace file, so the erase records are in the file.
    // It runs after a fault too.
    record_erase_counts();
    out.flush();

    if (trace_out.is_open()) {
        for (const auto& r : sim::trace::records())
            trace_out << sim::trace::to_json_line(r) << "\n";
        // Writes are buffered, so a full disk may show only at the flush. A failure here returns
        // 2, which takes precedence over the fault's 3 and the expectations' 1.
        if (!trace_out.flush()) {
            err << "corvane-sim: --trace: cannot write " << shown_text(o.trace_file, kShownNameBytes) << "\n";
            return 2;
        }
    }
    if (vcd_out.is_open()) {
        vcd_out << write_vcd(initial_levels, sim::trace::records(), sim::now());
        if (!vcd_out.flush()) {
            err << "corvane-sim: --vcd: cannot write " << shown_text(o.vcd_file, kShownNameBytes) << "\n";
            return 2;
        }
    }
    // The board as the run leaves it, whatever ended the run.
    if (!o.flash_file.empty()) {
        const std::string why = save_flash(o.flash_file);
        if (!why.empty()) {
            err << "corvane-sim: --flash " << shown_text(o.flash_file, kShownNameBytes) << ": " << why << "\n";
            return 2;
        }
    }
    if (o.flash_cut) {
        const std::string why = write_flash_cut_files(o.flash_before_cut, o.flash_after_cut);
        if (!why.empty()) {
            err << "corvane-sim: " << why << "\n";
            return 2;
        }
    }
    // A faulted or stalled run is not judged against its expectations: status 3 is returned before
    // they are looked at.
    if (faulted || sim::stall::stalled())
        return fault_status(err);
    return report_expectations(name, scenario.scenario, initial_levels, o, err);
}

}  // namespace sim::program
