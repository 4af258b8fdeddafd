#include "kavro.h"
