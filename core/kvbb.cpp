#include "kvbb.h"
