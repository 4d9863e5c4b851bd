#include "sim/program/demo.h"

#include <stdio.h>

#include "corvane_settings.h"

namespace sim::program {

std::string demo_scenario(uint32_t card)
{
    char value[16];
    snprintf(value, sizeof value, "0x%07X", static_cast<unsigned>(card));
    const std::string c = value;
    return "# The demo of corvane-sim: an intrusion, a card that disarms, the same card re-arming.\n"
           "# The panel is armed at power-up; the module's start and the network join take\n"
           "# about 10 s before the tasks run.\n"
           "15s door open        # intrusion while armed: alarm on, \"ALARMA\" e-mail\n"
           "18s door close       # the alarm latches\n"
           "25s card " + c + "   # accepted card: disarm, door strike, restore and disarm e-mails\n"
           "40s card " + c + "   # the same card re-arms: \"INTRUSIÓN MODO ARMADO\" e-mail\n"
           "45s end\n";
}

std::string demo_scenario()
{
    static constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};
    return demo_scenario(kAccepted[0]);
}

}  // namespace sim::program
