#include "iqread.h"
