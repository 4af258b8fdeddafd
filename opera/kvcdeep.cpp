#include "opera/kvcdeep.h"

#include <cstring>

int kvc_known_init(const char* text, kvk_known* known)
{
    if (!known)
        return -1;
    std::memset(known, 0, sizeof *known);
    uint8_t chips[KVC_CHIPS];
    char call[7];
    if (kvc_encode(text, chips, call) != 0)
        return -1;
    char bare[7];
    int n = 0;
    for (int i = 0; i < 6 && call[i]; i++)
        if (call[i] != ' ')
            bare[n++] = call[i];
    bare[n] = '\0';
    kvk_known_from_chips(bare, chips, known);
    std::memcpy(known->call, call, sizeof known->call);
    return 0;
}
