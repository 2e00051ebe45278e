#include "traceback.hpp"

namespace {

constexpr const char* file_name = "orvane/helpers/helper";

Ref new_code(const char* qualname, int line) {
    return Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, qualname, line)));
}

}  // namespace

Ref TracebackSite::code_for(int line) {
    if (line <= 0 || line >= cached_lines) {
        return new_code(qualname_, line);
    }
    ProcessRef<PyCodeObject>& cached = codes_[line];
    if (!cached) {
        Ref made = new_code(qualname_, line);
        if (!made) {
            return made;
        }
        cached.keep(std::move(made));
    }
    return Ref::take(reinterpret_cast<PyObject*>(cached.get()));
}

void TracebackSite::add(int line, PyObject* globals) {
    // The frame must be made with no exception pending: PyFrame_New may
    // return nullptr without setting an error when one is.
    compat::PendingError pending;
    Ref code = code_for(line);
    Ref frame;
    if (code) {
        frame = compat::new_frame(reinterpret_cast<PyCodeObject*>(code.get()), globals, line);
    }
    if (!frame) {
        // No entry then; the exception that is on its way out matters more.
        PyErr_Clear();
    }
    pending.restore();
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}
