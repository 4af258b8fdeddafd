/* Shared by the C consumers of the decoder libraries: the failure count and
 * its check, and reproducible Gaussian noise. Each consumer sets
 * consumer_name before its first check. */
#ifndef CONSUMER_SUPPORT_H
#define CONSUMER_SUPPORT_H

#include <math.h>
#include <stdio.h>

static int failures = 0;
static const char* consumer_name = "consumer";

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "%s: %s\n", consumer_name, what);
        failures++;
    }
}

/* Gaussian noise from a fixed linear congruential generator (Box-Muller). */
static double noise(unsigned long* state)
{
    double u1, u2;
    *state = *state * 6364136223846793005UL + 1442695040888963407UL;
    u1 = ((*state >> 11) + 1.0) / 9007199254740994.0;
    *state = *state * 6364136223846793005UL + 1442695040888963407UL;
    u2 = (*state >> 11) / 9007199254740992.0;
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

#endif /* CONSUMER_SUPPORT_H */
