/* One step of a transmit sequence, as the protocol libraries fill it for
 * the transmitter. Plain C: pasted into the public headers of the libraries. */
#ifndef KVL_STEP_H
#define KVL_STEP_H

#include <stdint.h>

enum {
    KVL_STEP_FRAME = 1,   /* count symbols of symbol_seconds: on/off keyed, or FSK if spacing > 0 */
    KVL_STEP_CARRIER = 2, /* steady tone for seconds */
    KVL_STEP_PAUSE = 3,   /* silence for seconds; hold = 1 keeps the transmitter keyed */
    KVL_STEP_CW = 4       /* text in Morse code at wpm */
};

/* One step of a sequence; producers clear the whole record first. */
typedef struct kvl_step {
    int32_t kind;
    int32_t proto;         /* frame: protocol bit (reported only) */
    int32_t count;         /* frame: 1..324 symbols */
    double symbol_seconds; /* frame: 0.001..60 s per symbol */
    double spacing;        /* frame: tone spacing in Hz, 0 = on/off keying */
    double offset;  /* frame with spacing > 0: tone of symbol 0 relative to the step tone, Hz */
    double seconds; /* carrier, pause: 0.05..3600 s */
    int32_t hold;   /* pause: 1 = stay keyed, 0 = release */
    double tone;    /* Hz; 0 = the settings' tone */
    double wpm;     /* CW: 5..40, 0 = 12 */
    char text[32];  /* CW text, or the frame's printable label */
    uint8_t symbols[324]; /* frame: symbol values in sending order */
} kvl_step;

#endif /* KVL_STEP_H */
