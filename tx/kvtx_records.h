/* Settings and progress report of the transmitter. Plain C: pasted into the
 * public header of libkvcore. */
#ifndef KVTX_RECORDS_H
#define KVTX_RECORDS_H

#include <stdint.h>

/* Settings of one sequence (kvl_tx_settings_default: 48000, 1500, 0.5, 0.005). */
typedef struct kvl_tx_settings {
    int32_t rate; /* Hz, 8000..384000 */
    double tone;  /* default tone in Hz, 0 < tone < 0.45 x rate */
    double level; /* peak amplitude, 0 < level <= 1 */
    double ramp;  /* seconds per amplitude ramp, 0..0.05 */
} kvl_tx_settings;

/* Progress of the running sequence, filled by the status call. */
typedef struct kvl_tx_report {
    int32_t step;     /* step being sent, -1 if none */
    int32_t kind;     /* its kind */
    int32_t symbol;   /* symbol within a frame step, -1 otherwise and in the final ramp */
    int32_t count;    /* symbol count of that step (0 for non-frame steps) */
    double elapsed;   /* render position in seconds */
    double total;     /* sequence length in seconds, final ramp included */
    int32_t keyed;    /* 1 while the transmitter must stay keyed, 0 during a rest */
    int32_t finished; /* 1 when no sequence is running */
} kvl_tx_report;

#endif /* KVTX_RECORDS_H */
