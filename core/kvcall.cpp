#include "kvcall.h"
