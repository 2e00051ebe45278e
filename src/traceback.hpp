// The entries that exceptions carry out of the module.
#pragma once

#include "compat.hpp"

enum TracebackSlot {
    TRACEBACK_INIT,      // "init orvane.helpers.helper"
    TRACEBACK_FETCH,     // "orvane.helpers.helper.get_nuvalo_mmd"
    TRACEBACK_CLASSIFY,  // "orvane.helpers.helper.get_encrypted_searchable_fields"
    TRACEBACK_SUMMARY,   // "orvane.helpers.helper.get_mmd_meta"
    TRACEBACK_SLOTS
};

// Adds to the pending exception one entry for `slot` at `line` of the file
// "orvane/helpers/helper", whose frame has `globals` as its globals.  The
// pending exception stays as it is if the entry cannot be made.
void add_traceback(TracebackSlot slot, int line, PyObject* globals);
