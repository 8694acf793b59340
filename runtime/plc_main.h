// Forwards to runtime/internal.h until the last files that include this name move over.
#include "runtime/internal.h"
