#include "traceback.hpp"

namespace {

const char* const function_names[TRACEBACK_SLOTS] = {
    "init orvane.helpers.helper",
    "orvane.helpers.helper.get_nuvalo_mmd",
    "orvane.helpers.helper.get_encrypted_searchable_fields",
    "orvane.helpers.helper.get_mmd_meta",
};

// Every (function, line) pair is a code object of its own, since the line
// lives in the code object on 3.11 and later.  Making one costs more than
// the rest of an entry, and the module has few lines: keep them.
constexpr int cached_lines = 64;
PyCodeObject* codes[TRACEBACK_SLOTS][cached_lines];

// A new reference to the code object for `slot` at `line`, or nullptr.
PyCodeObject* code_for(TracebackSlot slot, int line) {
    if (line <= 0 || line >= cached_lines) {
        return PyCode_NewEmpty("orvane/helpers/helper", function_names[slot], line);
    }
    PyCodeObject*& cached = codes[slot][line];
    if (cached == nullptr) {
        cached = PyCode_NewEmpty("orvane/helpers/helper", function_names[slot], line);
    }
    Py_XINCREF(cached);
    return cached;
}

}  // namespace

void add_traceback(TracebackSlot slot, int line, PyObject* globals) {
    // The frame must be made with no exception pending: PyFrame_New may
    // return nullptr without setting an error when one is.
    compat::PendingError pending;
    PyCodeObject* code = code_for(slot, line);
    PyFrameObject* frame = code ? compat::new_frame(code, globals, line) : nullptr;
    Py_XDECREF(code);
    if (frame == nullptr) {
        // No entry then; the exception that is on its way out matters more.
        PyErr_Clear();
    }
    pending.restore();
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}
