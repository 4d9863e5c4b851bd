/*
 * Runs the simulated board while a browser page watches and drives it. In serve_board() a pass of
 * the loop carries out waiting jobs, advances the board by a slice of at most 10 ms, polls the
 * feed and then waits for the wall clock if the speed asks for it. Session answers the page's
 * requests on that same thread, through BoardJobs, so the pace and the recording need no lock.
 * Signals just set a flag that the loop tests, and the shutdown keeps a fixed order so that open
 * pages can receive the end event.
 */
#include "sim/serve/served_run.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/observation.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "sim/program/demo.h"
#include "sim/serve/board_feed.h"
#include "sim/serve/board_jobs.h"
#include "sim/serve/event_stream.h"
#include "sim/serve/http_server.h"
#include "sim/serve/json_text.h"
#include "sim/serve/recording.h"

namespace sim::serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::program::format_time;

constexpr uint64_t kSliceCycles = sim::cycles_from_ms(10);
constexpr uint64_t kStepCycles = sim::cycles_from_s(1);
constexpr uint64_t kInputStep = sim::cycles_from_ms(1);
constexpr auto kStateEvery = 100ms;
// Behind the wall clock by more than this (an engine slower than the pace asked), the
// pace starts again from where the run is rather than racing to catch up.
constexpr auto kMostBehind = 500ms;

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int) { g_stop_signal = 1; }

enum class Speed { Real, Ten, Max };

struct Pace {
    Speed speed = Speed::Real;
    bool paused = false;
    uint64_t step_until = 0;  // a step runs at full speed to here, then pauses
    // The wall time at which the run was at `anchor_cycle`, at this speed.
    Clock::time_point anchor_wall = Clock::now();
    uint64_t anchor_cycle = 0;

    void anchor()
    {
        // Needed again whenever the speed or the pause changes: the wall time due is worked out
        // from the anchor with the current speed alone, so an old anchor would count time spent
        // paused or at another speed.
        anchor_wall = Clock::now();
        anchor_cycle = sim::now();
    }
};

const char* speed_word(Speed speed) { return speed == Speed::Real ? "1x" : speed == Speed::Ten ? "10x" : "max"; }

std::string state_json(const Pace& pace)
{
    const uint64_t now = sim::now();
    std::string json = "{\"t_us\":" + micros(now) + ",\"time\":";
    sim::trace::append_json_string(json, format_time(now));
    json += ",\"speed\":\"";
    json += speed_word(pace.speed);
    json += "\",\"paused\":";
    // `paused` is also set while a step runs, so the page is told of a pause just once
    // `step_until` has been reached.
    json += pace.paused && pace.step_until <= now ? "true" : "false";
    return json + "}";
}

std::string board_json(const ServedRun& run)
{
    std::string json = "{\"engine\":";
    json += run.options.image_file.empty() ? "\"native\"" : "\"image\"";
    json += ",\"pads\":[";
    const auto& pads = sim::board::observed_pads();
    for (size_t i = 0; i < pads.size(); ++i) {
        json += i ? ",{\"name\":" : "{\"name\":";
        sim::trace::append_json_string(json, pads[i].name);
        json += ",\"role\":";
        sim::trace::append_json_string(json, pads[i].role);
        json += "}";
    }
    json += "],\"initial\":{";
    for (size_t i = 0; i < pads.size(); ++i) {
        json += i ? "," : "";
        sim::trace::append_json_string(json, pads[i].name);
        // A pad with no recorded initial level is given as 0.
        json += ":" + std::to_string(i < run.initial_levels.size() ? run.initial_levels[i] : 0);
    }
    json += "},\"cards\":[";
    static constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};
    for (size_t i = 0; i < sizeof kAccepted / sizeof kAccepted[0]; ++i) {
        json += i ? "," : "";
        sim::trace::append_json_string(json, sim::program::card_text(kAccepted[i]));
    }
    json += "],\"relay_conditions\":[";
    const auto& conditions = sim::program::relay_conditions();
    for (size_t i = 0; i < conditions.size(); ++i) {
        json += i ? "," : "";
        sim::trace::append_json_string(json, conditions[i]);
    }
    const auto timing = sim::devices::wiegand_timing();
    json += "],\"wiegand\":{\"interval\":";
    sim::trace::append_json_string(json, format_time(timing.interval_cycles));
    json += ",\"width\":";
    sim::trace::append_json_string(json, format_time(timing.width_cycles));
    return json + "},\"speeds\":[\"1x\",\"10x\",\"max\"]}";
}

// The run's side of the page: its pace, its recording, the page's requests.
class Session {
public:
    Session(const ServedRun& run, EventStream& events)
        : run_(run), events_(events), recording_(run.scenario_text, run.scenario)
    {
    }

    Pace& pace() { return pace_; }

    Answer input(const std::string& line)
    {
        // At the next whole millisecond, as a board event: a replay of the line schedules it
        // the same way, at the same time.
        const uint64_t now = (sim::now() / kInputStep + 1) * kInputStep;
        // The step is added even on a whole millisecond, so the time is strictly ahead: 12.3456 s
        // and 12.345 s both give 12.346 s.
        sim::program::Action action;
        const std::string why = recording_.add(now, line, action);
        if (!why.empty())
            return {400, error_json(why)};
        // Recording comes first, so a refused line reaches neither the board nor the pages. The
        // action is copied into the event, which runs after this call has returned.
        sim::schedule_at(now, [apply = run_.apply, action] { apply(action); });
        const std::string& written = recording_.inputs().back().line;
        std::string json = "{\"t_us\":" + micros(now) + ",\"line\":";
        sim::trace::append_json_string(json, written);
        json += "}";
        events_.add("input", json);
        return {200, json};
    }

    Answer control(const std::string& body)
    {
        const std::string_view word = trimmed(body);
        if (word == "run 1x" || word == "run 10x" || word == "run max") {
            pace_.speed = word == "run 1x" ? Speed::Real : word == "run 10x" ? Speed::Ten : Speed::Max;
            pace_.paused = false;
            pace_.step_until = 0;
        } else if (word == "pause") {
            pace_.paused = true;
            pace_.step_until = 0;
        } else if (word == "step") {
            // The pause stays set underneath the step, so the run halts when `step_until` is
            // reached. A second step sent during the first counts its 1 s from the current time,
            // not from the first one's end.
            pace_.paused = true;
            pace_.step_until = sim::now() + kStepCycles;
        } else {
            return {400, error_json("the controls are run 1x, run 10x, run max, pause and step")};
        }
        pace_.anchor();
        publish_state();
        return {200, state_json(pace_)};
    }

    std::string scenario() const
    {
        return recording_.scenario_file(sim::trace::records(), run_.initial_levels, sim::now());
    }

    void publish_state() { events_.set_state(state_json(pace_)); }

private:
    const ServedRun& run_;
    EventStream& events_;
    Recording recording_;
    Pace pace_;
};

// Waits until the wall clock reaches `until` or a job arrives, carrying jobs out.
void wait_for_wall(BoardJobs& jobs, Clock::time_point until)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms || g_stop_signal)
            return;
        // Waiting in pieces of at most 50 ms lets a stop signal be noticed soon. After a job the
        // loop goes on waiting for the time that is left.
        jobs.run_pending(std::min<std::chrono::milliseconds>(left, 50ms));
    }
}

bool running(const ServedRun& run)
{
    return !g_stop_signal && !sim::current_fault() && (!run.options.until_cycle || sim::now() < *run.options.until_cycle);
}

}  // namespace

int serve_board(const ServedRun& run, std::ostream& err)
{
    EventStream events;
    BoardJobs jobs;
    Session session(run, events);
    BoardFeed feed(events);
    PageHandlers handlers{board_json(run), [&](std::string line) { return session.input(line); },
                          [&](std::string word) { return session.control(word); },
                          [&] { return session.scenario(); }};
    // The server is declared last so that it is destroyed first: its destructor stops the threads
    // before the session, jobs and events that its handlers refer to go away.
    PageServer server(events, jobs, std::move(handlers));
    const sim::program::ServeAddress& address = *run.options.serve;
    uint16_t port = 0;
    if (const std::string why = server.start(address, port); !why.empty()) {
        err << "corvane-sim: --serve: " << why << "\n";
        return 2;
    }
    if (!address.loopback())
        err << "corvane-sim: warning: the page is served at " << address.host
            << ", not on this machine alone: anyone on that network can open it and drive the board\n";
    err << "corvane-sim: serving the board at http://" << address.host << ":" << port << "/\n";
    err.flush();

    // The handlers are installed after the server has started, so a failed start leaves the signal
    // handling untouched. The old ones are kept to be put back after the loop.
    g_stop_signal = 0;
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    struct sigaction old_int{};
    struct sigaction old_term{};
    sigaction(SIGINT, &stop, &old_int);
    sigaction(SIGTERM, &stop, &old_term);

    Pace& pace = session.pace();
    pace.anchor();
    // Set back by one interval so that the first pass publishes the state without delay.
    auto last_state = Clock::now() - kStateEvery;
    while (running(run)) {
        jobs.run_pending();
        // Worked out after the jobs, since one of them may have changed the pace.
        const bool stepping = pace.step_until > sim::now();
        if (pace.paused && !stepping) {
            feed.poll();
            if (Clock::now() - last_state >= kStateEvery) {
                last_state = Clock::now();
                session.publish_state();
            }
            jobs.run_pending(50ms);
            continue;
        }
        uint64_t next = sim::now() + kSliceCycles;
        // A slice is cut short at the end of the step or of the run: at 0.995 s, a step to 1 s
        // makes it end at 1 s, not 1.005 s.
        if (stepping)
            next = std::min(next, pace.step_until);
        if (run.options.until_cycle)
            next = std::min(next, *run.options.until_cycle);
        sim::run_until(next);
        run.after_slice();
        feed.poll();
        if (stepping && sim::now() >= pace.step_until) {
            // `paused` is still set, so the next pass takes the paused branch unless a job changes
            // the pace.
            pace.step_until = 0;
            session.publish_state();
        }
        if (!stepping && pace.speed != Speed::Max) {
            const uint64_t factor = pace.speed == Speed::Real ? 1 : 10;
            // Virtual microseconds since the anchor, divided by the speed: at 10x, 200 ms of
            // virtual time are due 20 ms after the anchor.
            const auto due = pace.anchor_wall + std::chrono::microseconds((sim::now() - pace.anchor_cycle) /
                                                                           (sim::kCoreHz / 1'000'000) / factor);
            // A lag of up to 500 ms is made up, since waiting for a time already past returns at
            // once.
            if (Clock::now() - due > kMostBehind)
                pace.anchor();
            else
                wait_for_wall(jobs, due);
        }
        if (Clock::now() - last_state >= kStateEvery) {
            last_state = Clock::now();
            session.publish_state();
        }
    }
    // From here on Ctrl-C has the effect it had before serving, even while the server is still
    // shutting down.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);

    feed.finish();
    session.publish_state();
    // A fault is named first, even when a stop signal came as well; with neither, the time limit
    // ended the loop.
    const char* why = sim::current_fault() ? "the firmware faulted" : g_stop_signal ? "corvane-sim was stopped" : "--until";
    std::string end = "{\"t_us\":" + micros(sim::now()) + ",\"why\":";
    sim::trace::append_json_string(end, why);
    events.add("end", end + "}");
    // The end event is added before the close, since a stream finishes once it has read what is
    // there. Closing the jobs releases requests still waiting for the run, and closing the events
    // lets the streams finish by themselves, which server.stop() waits for up to a limit.
    jobs.close();
    events.close();
    server.stop();
    return 0;
}

}  // namespace sim::serve
