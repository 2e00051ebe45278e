// The entries that exceptions carry out of the module.
#pragma once

#include "compat.hpp"
#include "refs.hpp"

// Where the entries of one function of the module come from: its qualified
// name ("orvane.helpers.helper.get_mmd_meta", or "init orvane.helpers.helper"
// for the load) in the file "orvane/helpers/helper", and the code objects
// made for its lines so far.
class TracebackSite {
public:
    constexpr explicit TracebackSite(const char* qualname) noexcept : qualname_(qualname) {}
    TracebackSite(const TracebackSite&) = delete;
    TracebackSite& operator=(const TracebackSite&) = delete;

    // Adds to the pending exception one entry at `line`, whose frame has
    // `globals` as its globals.  The pending exception stays as it is if the
    // entry cannot be made.
    void add(int line, PyObject* globals);

private:
    // The code object for `line`, or an empty Ref with an exception set.
    Ref code_for(int line);

    // Every line is a code object of its own, since the line lives in the
    // code object on 3.11 and later.  Making one costs more than the rest of
    // an entry, and the module's functions span few lines: keep them.
    static constexpr int cached_lines = 64;
    const char* qualname_;
    ProcessRef<PyCodeObject> codes_[cached_lines];
};
