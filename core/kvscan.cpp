#include "kvscan.h"
