#include "pi4enc.h"
