#include "wavread.h"
