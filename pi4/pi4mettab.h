#pragma once
// Branch metric table of the PI4 Fano decoder.

// Probability-like weights per soft symbol (0..159 used; 160..255 come from
// a linear formula instead).
extern const float xx0[256];

// Fills mettab[b][s] (row 1 mirrors row 0 about soft symbol 128) and sets
// delta to the threshold step 170. n is not used.
void pi4_getmet(int mettab[2][256], int* delta, int n);
