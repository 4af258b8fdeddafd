/*
 * Checks five entries of the parity table at compile time.
 */
#include "pi4/tab.h"

static_assert(Partab[0] == 0 && Partab[1] == 1 && Partab[3] == 0 && Partab[0x80] == 1 &&
              Partab[0xFF] == 0);
