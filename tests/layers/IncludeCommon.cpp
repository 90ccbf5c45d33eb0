// common sits above the floor (base/): the floor cannot see it.
#include "common/Trace.h"
