#include "wavwrite.h"
