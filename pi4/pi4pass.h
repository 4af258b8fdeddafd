#pragma once
// PI4 decode pass: the PI4 row of the protocol table (kvpipe.h).
#include "core/kvpipe.h"

extern const kv_protocol PI4_PROTOCOL;
