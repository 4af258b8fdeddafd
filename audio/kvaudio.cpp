#include "kvaudio.h"
