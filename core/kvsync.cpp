#include "kvsync.h"
