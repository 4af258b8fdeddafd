#include "kvcenc.h"
