/*
 * Builds a scenario text around one card number, which appears both in the card lines and in the
 * e-mails expected from them. The overload without arguments takes the number from the build's
 * settings.
 */
#include "sim/program/demo.h"

#include <stdio.h>

#include "corvane_settings.h"

namespace sim::program {

std::string card_text(uint32_t frame)
{
    char value[16];
    // Pads to seven hex digits; a value above 28 bits takes eight, which still fits the buffer.
    snprintf(value, sizeof value, "0x%07X", static_cast<unsigned>(frame));
    return value;
}

std::string demo_scenario(uint32_t card)
{
    const std::string c = card_text(card);
    // The e-mail patterns hold the card in decimal, the card lines in hex: 0x0249F1B is 2400027.
    const std::string user = std::to_string(card);
    // The last e-mail window closes at 40 + 4.9 = 44.9 s, before the run ends at 45 s, so the run
    // sees every window to its end.
    return "# The demo of corvane-sim: an intrusion, a card that disarms, the same card re-arming.\n"
           "# The panel is armed at power-up; the module's start and the network join take\n"
           "# about 10 s before the tasks run. The expect lines check what the comments say.\n"
           "15s door open        # intrusion while armed: alarm on, \"ALARMA\" e-mail\n"
           "15s expect console \"Alarma Activada\" within 20ms\n"
           "15s expect email subject \"ALARMA\" body \"Se ha producido una intrusión por contacto magnético\" within 5s\n"
           "15.02s expect pad P0.7 high\n"
           "18s door close       # the alarm latches\n"
           "24.9s expect pad P0.7 high\n"
           "25s card " + c + "   # accepted card: disarm, door strike, restore and disarm e-mails\n"
           "25s expect console \"Alarma restablecida\" within 100ms\n"
           "25s expect email subject \"ALARMA RESTABLECIDA\" within 8s\n"
           "25s expect email subject \"INTRUSIÓN MODO DESARMADO\" body \"* " + user + "\" within 15s\n"
           "25.1s expect pad P0.9 high\n"
           "25.1s expect pad P0.7 low\n"
           "40s card " + c + "   # the same card re-arms: \"INTRUSIÓN MODO ARMADO\" e-mail\n"
           "40s expect email subject \"INTRUSIÓN MODO ARMADO\" body \"* " + user + "\" within 4.9s\n"
           "44.9s expect emails 4\n"
           "45s end\n";
}

std::string demo_scenario()
{
    static constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};
    return demo_scenario(kAccepted[0]);
}

}  // namespace sim::program
