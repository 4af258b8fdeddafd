/*
 * Wraps one library lookup, handing callers the OPERA display name as a std::string.
 */
#include "live_names.h"

#include "libclassic.h"

std::string opera_display_name() { return kvcl_proto_name(KV_PROTO_OPERA); }
