// What one call of a function body sees.
#pragma once

#include "compat.hpp"

struct Call {
    PyObject* globals;  // the module namespace (borrowed)
    int line;           // source line of the step running now; names the
                        // traceback entry when the body fails
};
