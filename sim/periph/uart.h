// UART0..3: divisor latch and fractional divider, 16-byte FIFOs, the interrupt
// identities (RLS, RDA, CTI, THRE) and the wire side as a SerialLine.
#pragma once

namespace sim::uart {

void install();

// The level the model drives on UARTn's interrupt request line (IRQ 5 + n).
bool irq_line(int uart);

}  // namespace sim::uart
