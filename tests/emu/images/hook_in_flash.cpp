// The panel's entries as panel_entries.cpp has them, but left in flash: a broken image.
extern "C" {
void EINT0_IRQHandler(void) {}
void EINT1_IRQHandler(void) {}
void EINT2_IRQHandler(void) {}
void vApplicationTickHook(void) {}
}
