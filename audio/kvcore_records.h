/* One result of the keying detector of libkvcore. Plain C: pasted into the
 * library's public header. */
#ifndef KVCORE_RECORDS_H
#define KVCORE_RECORDS_H

/* A frequency whose power jumps from chip to chip like an on/off-keyed carrier. */
typedef struct kvl_keyed_hit {
    double freq;  /* Hz */
    double score; /* robust z-score of the keying statistic */
} kvl_keyed_hit;

#endif /* KVCORE_RECORDS_H */
