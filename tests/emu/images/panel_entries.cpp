// The entries that the vector table binds to the panel (its external interrupts) and the
// kernel to its tick hook, empty: a test image does none of the panel's work.
extern "C" {
void EINT0_IRQHandler(void) {}
void EINT1_IRQHandler(void) {}
void EINT2_IRQHandler(void) {}
void vApplicationTickHook(void) {}
}
