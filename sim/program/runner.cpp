/*
 * Turns a parsed scenario into events on the simulated board and carries out the actions.
 * schedule_scenario() first applies the settings that hold for the whole run, then queues one
 * event per action, and each event calls apply_action() when its time comes. apply_action() can
 * also be called directly, outside a scenario, and acts at once.
 */
#include "sim/program/runner.h"

#include "sim/board/devices.h"
#include "sim/board/wifly_module.h"
#include "sim/core/events.h"
#include "sim/core/reset.h"
#include "sim/program/relay_control.h"

namespace sim::program {

void schedule_scenario(const Scenario& scenario)
{
    // Starts from the timing in force, so a setting the scenario leaves out keeps its value.
    auto timing = sim::devices::wiegand_timing();
    if (scenario.wiegand_interval_cycles)
        timing.interval_cycles = *scenario.wiegand_interval_cycles;
    if (scenario.wiegand_width_cycles)
        timing.width_cycles = *scenario.wiegand_width_cycles;
    sim::devices::set_wiegand_timing(timing);
    sim::wifly::module().set_network_time(scenario.network_time);

    for (const Action& action : scenario.actions) {
        if (action.verb == Verb::End)
            continue;  // the run's stop, not an event
        // The action is captured by value, because the event fires long after the loop's reference
        // has gone.
        sim::schedule_at(action.cycle, [action] { apply_action(action); });
    }
}

void apply_action(const Action& action)
{
    switch (action.verb) {
    case Verb::DoorOpen: sim::devices::door(true); break;
    case Verb::DoorClose: sim::devices::door(false); break;
    case Verb::MotionOn: sim::devices::motion(true); break;
    case Verb::MotionOff: sim::devices::motion(false); break;
    case Verb::Button:
        sim::devices::button_press(static_cast<int>(action.value), static_cast<int>(action.release_bounce));
        break;
    case Verb::Card:
        // The interval is changed in a copy handed over with this card alone; the reader's general
        // timing stays as it was for the next one.
        if (action.interval_cycles) {
            auto timing = sim::devices::wiegand_timing();
            timing.interval_cycles = *action.interval_cycles;
            sim::devices::wiegand_card(action.value, timing);
        } else {
            sim::devices::wiegand_card(action.value);
        }
        break;
    case Verb::Wiegand: sim::devices::wiegand_pulse(static_cast<int>(action.value)); break;
    // The result can be dropped for parsed scenarios: the parser lets through only words of
    // relay_conditions(), and relay_condition() knows them all.
    case Verb::Relay: (void)relay_condition(action.word); break;
    case Verb::ModuleChaos: sim::wifly::module().start_chaos(action.seed); break;
    case Verb::ModuleCalm: sim::wifly::module().calm(); break;
    case Verb::NetworkDown: sim::wifly::module().set_access_point(false); break;
    case Verb::NetworkUp: sim::wifly::module().set_access_point(true); break;
    case Verb::PowerOff: sim::reset::power_off(); break;
    case Verb::PowerOn: sim::reset::power_on(); break;
    case Verb::Reset: sim::reset::request(sim::reset::Cause::Pin); break;
    case Verb::Console: sim::devices::terminal_type(action.word); break;
    case Verb::End: break;
    }
}

}  // namespace sim::program
