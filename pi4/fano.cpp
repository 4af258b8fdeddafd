#include "fano.h"
