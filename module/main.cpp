// Placeholder until the load routine lands.
#include "module/module.h"
int zevezodir_init(void) { return 0; }
void zevezodir_exit(void) {}
