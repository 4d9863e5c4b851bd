// Response figures of the panel in simulated time (a program, not a test):
//
//   panel_latency door          door edge -> pad 7 high, no e-mail under way
//   panel_latency door-mail     the same while the mail task is inside an e-mail
//   panel_latency card-mail     a disarming card's last bit -> door strike on, while the
//                               mail task waits on a slow relay with e-mails queued behind
//   panel_latency disarm-mail   button press -> pad 7 low during an alarm, likewise
//   panel_latency wiegand       shortest Wiegand bit interval at which every card is read
//                               while an e-mail is under way
//
// Each sample runs in a forked copy of the panel, taken at the same instant of virtual
// time, so samples differ only in the phase at which the input arrives.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "outbox.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "tests/panel/panel_support.h"

namespace {

constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};

// Runs `sample` in a child process and returns the number it reports (UINT64_MAX on failure).
uint64_t in_child(const std::function<uint64_t()>& sample)
{
    int fds[2];
    if (pipe(fds) != 0)
        return UINT64_MAX;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const uint64_t value = sample();
        const bool ok = write(fds[1], &value, sizeof value) == sizeof value;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    uint64_t value = UINT64_MAX;
    if (read(fds[0], &value, sizeof value) != sizeof value)
        value = UINT64_MAX;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return value;
}

// Cycles from the door opening to pad 7 going high.
uint64_t door_latency()
{
    const uint64_t opened = sim::now();
    sim::devices::door(true);
    if (!panel::run_until([] { return sim::pins::level(0, 7) == 1; }, sim::cycles_from_ms(200), 100))
        return UINT64_MAX;
    const auto p7 = panel::pin_changes("P0.7", opened);
    return p7.empty() ? UINT64_MAX : p7.front().cycle - opened;
}

void report(const char* what, std::vector<uint64_t> samples)
{
    std::sort(samples.begin(), samples.end());
    const size_t failed = static_cast<size_t>(std::count(samples.begin(), samples.end(), UINT64_MAX));
    samples.resize(samples.size() - failed);
    if (samples.empty()) {
        printf("%s: no sample\n", what);
        return;
    }
    printf("%s: %zu samples, min %.1f us, median %.1f us, max %.1f us%s\n", what, samples.size(),
           sim::us_from_cycles(samples.front()), sim::us_from_cycles(samples[samples.size() / 2]),
           sim::us_from_cycles(samples.back()), failed ? " (some samples failed)" : "");
}

// Phases spread over several ticks and several turns of both tasks.
void door_idle()
{
    panel::start();
    sim::run_for(sim::cycles_from_ms(100));
    std::vector<uint64_t> samples;
    for (int k = 0; k < 120; ++k)
        samples.push_back(in_child([k] {
            sim::run_for(static_cast<uint64_t>(k) * 2'477 + 1);
            return door_latency();
        }));
    report("door -> pad 7, no e-mail under way", samples);
}

// A card arms the disarmed panel and the mail task is then inside its e-mail for seconds;
// the door opens at phases spread over that e-mail.
void door_during_mail()
{
    panel::start();
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_ms(300));
    sim::devices::wiegand_card(kAccepted[0]);
    const uint64_t card = sim::now();
    if (!panel::run_until([card] { return panel::first_uart3_tx(card) != UINT64_MAX; }, sim::cycles_from_s(2))) {
        printf("door-mail: the arming e-mail did not start\n");
        return;
    }
    const uint64_t mail_start = sim::now();
    const uint64_t mail_end = in_child([] {
        panel::run_until([] { return !sim::smtp::relay().messages().empty(); }, sim::cycles_from_s(40));
        return sim::now();
    });
    const uint64_t span = mail_end - mail_start;
    printf("arming e-mail under way for %.0f ms of the sample window\n", sim::us_from_cycles(span) / 1000);
    std::vector<uint64_t> samples;
    constexpr int kSamples = 120;
    for (int k = 0; k < kSamples; ++k)
        samples.push_back(in_child([k, span] {
            const uint64_t offset = span * static_cast<uint64_t>(k) / kSamples + static_cast<uint64_t>(k) * 1'013;
            sim::run_for(offset);
            return door_latency();
        }));
    report("door -> pad 7, an e-mail under way", samples);
}

// An alarm whose e-mail meets a relay that answers each line 4 s late, with more e-mails
// queued behind it: the mail task is busy for minutes. `sample` runs at phases spread over
// the first 60 s of that.
void during_backlog(const char* what, const std::function<uint64_t()>& sample)
{
    panel::start();
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::Slow);
    const size_t from = panel::line_count();
    sim::devices::door(true);
    if (!panel::wait_line("Detección Magnético\r", sim::cycles_from_ms(100), from)) {
        printf("%s: no alarm\n", what);
        return;
    }
    sim::devices::door(false);
    sim::run_for(sim::cycles_from_ms(500));
    // Three disarms and re-arms by card queue a restore and two notices each; the door then
    // raises the alarm again, which the samples find on.
    for (int i = 0; i < 6; ++i) {
        sim::devices::wiegand_card(kAccepted[0]);
        sim::run_for(sim::cycles_from_ms(300));
    }
    sim::devices::door(true);
    sim::run_for(sim::cycles_from_ms(100));
    sim::devices::door(false);
    sim::run_for(sim::cycles_from_ms(2'500));  // the last disarming card's strike pulse is over
    printf("%s: %u e-mails waiting\n", what, static_cast<unsigned>(outboxWaiting()));
    std::vector<uint64_t> samples;
    constexpr int kSamples = 120;
    for (int k = 0; k < kSamples; ++k)
        samples.push_back(in_child([k, &sample] {
            sim::run_for(sim::cycles_from_s(60) * static_cast<uint64_t>(k) / kSamples + static_cast<uint64_t>(k) * 1'013);
            return sample();
        }));
    report(what, samples);
}

// Cycles from a disarming card's last bit to the strike going high.
uint64_t strike_latency()
{
    const uint64_t start = sim::now();
    sim::devices::wiegand_card(kAccepted[0]);
    const uint64_t last_bit = start + 25 * sim::devices::wiegand_timing().interval_cycles;
    if (!panel::run_until([] { return sim::pins::level(0, 9) == 1; }, sim::cycles_from_ms(500), 100))
        return UINT64_MAX;
    const auto strike = panel::pin_changes("P0.9", start);
    return strike.empty() || strike.front().cycle < last_bit ? UINT64_MAX : strike.front().cycle - last_bit;
}

// Cycles from a button press to pad 7 going low.
uint64_t disarm_latency()
{
    const uint64_t pressed = sim::now();
    sim::devices::button_press();
    if (!panel::run_until([] { return sim::pins::level(0, 7) == 0; }, sim::cycles_from_ms(500), 100))
        return UINT64_MAX;
    const auto p7 = panel::pin_changes("P0.7", pressed);
    return p7.empty() ? UINT64_MAX : p7.front().cycle - pressed;
}

// Frames that no installation accepts: the access task keeps polling after each.
std::vector<uint32_t> denied_frames()
{
    std::vector<uint32_t> frames;
    for (uint32_t f : {0x2AAAAAAu, 0x1555555u, 0x3FFFFFEu, 0x0000001u, 0x2C3A5F1u, 0x13579BDu, 0x3C3C3C3u, 0x0F0F0F0u})
        if (std::find(std::begin(kAccepted), std::end(kAccepted), f) == std::end(kAccepted))
            frames.push_back(f);
    return frames;
}

// Reads the cards at `interval` while the alarm e-mail is under way; 1 when every one
// was read with its own code.
uint64_t every_card_read(uint64_t interval)
{
    const auto frames = denied_frames();
    sim::devices::set_wiegand_timing({std::min<uint64_t>(5'000, interval / 2), interval});
    const size_t from = panel::line_count();
    const uint64_t spacing = 26 * interval + sim::cycles_from_ms(60);
    uint64_t t = 0;
    for (uint32_t f : frames) {
        sim::run_for(t == 0 ? 1 : spacing);
        sim::devices::wiegand_card(f);
        t += spacing;
    }
    sim::run_for(spacing);
    if (panel::count_line("E-mail de alarma enviado\r", from) != 0)
        return 2;  // the e-mail ended before the cards did: the sample is not valid
    std::vector<std::string> expected;
    for (uint32_t f : frames) {
        expected.push_back("DENIED ID\r");
        expected.push_back("ID: " + std::to_string(f) + "\r");
    }
    return panel::app_lines(from) == expected ? 1 : 0;
}

void wiegand_during_mail()
{
    panel::start();
    const size_t from = panel::line_count();
    sim::devices::door(true);
    if (!panel::wait_line("Detección Magnético\r", sim::cycles_from_ms(100), from)) {
        printf("wiegand: no alarm\n");
        return;
    }
    const uint64_t opened = sim::now();
    panel::run_until([opened] { return panel::first_uart3_tx(opened) != UINT64_MAX; }, sim::cycles_from_ms(100));
    sim::run_for(sim::cycles_from_ms(20));

    // Intervals from 3 ms down, in 10 us steps; the shortest of the unbroken run of
    // intervals at which every card was read.
    uint64_t shortest = 0;
    for (uint64_t us = 3000; us >= 200; us -= 10) {
        const uint64_t result = in_child([us] { return every_card_read(sim::cycles_from_us(us)); });
        if (result == 2) {
            printf("wiegand: e-mail too short for the cards at %llu us\n", static_cast<unsigned long long>(us));
            break;
        }
        if (result != 1)
            break;
        shortest = us;
    }
    if (shortest == 0)
        printf("wiegand during an e-mail: cards not read even at 3 ms\n");
    else
        printf("wiegand during an e-mail: every card read down to a bit interval of %llu us\n",
               static_cast<unsigned long long>(shortest));
}

}  // namespace

int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "door") == 0)
        door_idle();
    else if (strcmp(what, "door-mail") == 0)
        door_during_mail();
    else if (strcmp(what, "card-mail") == 0)
        during_backlog("card -> strike, a backlog under way", strike_latency);
    else if (strcmp(what, "disarm-mail") == 0)
        during_backlog("button -> pad 7 low, a backlog under way", disarm_latency);
    else if (strcmp(what, "wiegand") == 0)
        wiegand_during_mail();
    else {
        fprintf(stderr, "usage: panel_latency door | door-mail | card-mail | disarm-mail | wiegand\n");
        return 2;
    }
    return 0;
}
