// GPIO interrupts of ports 0 and 2 (LPC_GPIOINT): edge enables, sticky status,
// and IRQ 21, which they share with EINT3.
#pragma once

namespace sim::gpioint {

// A pad changed level (any function: the GPIO input stays connected).
void pad_changed(int port, int pin, int level);
// The EINT3 flag of the system control block, ORed into IRQ 21.
void set_eint3_flag(bool set);

void install();

// The level driven on IRQ 21: any GPIO interrupt status bit, or the EINT3 flag.
bool irq_line();

}  // namespace sim::gpioint
