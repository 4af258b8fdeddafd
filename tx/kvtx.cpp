#include "kvtx.h"
