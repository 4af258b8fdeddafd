/* Records of the decoder libraries: protocol bits, the settings of one decode
 * call and one decoded frame. Plain C: the decoder libraries paste this file
 * into their public headers, and callers bind the records from other
 * languages, so field order and types are fixed. */
#ifndef KVDEC_RECORDS_H
#define KVDEC_RECORDS_H

#include <stdint.h>

/* Protocol bits: an int mask; a spot carries exactly one. */
#define KV_PROTO_OPERA 1 /* OPERA, 239 chips */
#define KV_PROTO_KVS 2   /* KAVRO short frame, 239 chips */
#define KV_PROTO_KVL 4   /* KAVRO long frame, 321 chips */
#define KV_PROTO_PI4 8   /* PI4, 146 symbols */

/* Settings of one decode call (the library's settings_default fills it). */
typedef struct kvdec_settings {
    int32_t protocols;   /* protocols wanted, ANDed with the object's mask   [7] */
    double freq;         /* expected carrier frequency, Hz                [1500] */
    double tol;          /* half-width of the frequency search, Hz         [200] */
    double spread_width; /* spread mode width, Hz (below 0 counts as 0)      [0] */
    int32_t deep_search; /* non-zero: deep search where the protocol has one [1] */
    int32_t known_only;  /* non-zero: report only known callsigns            [0] */
    double end_min;      /* earliest frame end, s from the block start    [-1e9] */
    double end_max;      /* latest frame end, s; negative = no limit        [-1] */
    double pi4_freq;     /* PI4 centre frequency, Hz (used if above 0)     [800] */
    double pi4_tol;      /* PI4 search half-width, Hz (used if above 0)    [150] */
} kvdec_settings;

/* One decoded frame. */
typedef struct kvdec_spot {
    char call[12];    /* callsign, NUL-terminated (empty for a PI4 locator message) */
    char locator[8];  /* KVL or PI4 locator, NUL-terminated; empty otherwise */
    int32_t protocol; /* one protocol bit */
    int32_t deep;     /* 1: found by the deep search */
    double start;     /* frame start, s from the first sample of the block */
    double end;       /* frame end, s from the first sample of the block */
    double freq;      /* carrier frequency, Hz */
    double snr;       /* dB in 2500 Hz */
    double drift;     /* Hz/s */
    double contrast;  /* ON/OFF contrast in noise units; 0 for PI4 */
} kvdec_spot;

#endif /* KVDEC_RECORDS_H */
