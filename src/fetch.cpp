// get_nuvalo_mmd(): one request for the model metadata through the host's
// _make_request, returning the collection's module records.
#include "function.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

PyObject* get_nuvalo_mmd(Call& call, PyObject*) {
    // The record API's host, from the host configuration, read afresh.
    call.line = 13;
    Ref config = Ref::steal(lookup_global(call.globals, names.config));
    if (!config) {
        return nullptr;
    }
    Ref config_get = Ref::steal(PyObject_GetAttr(config.get(), names.get));
    if (!config_get) {
        return nullptr;
    }
    PyObject* config_args[3] = {nullptr, names.dravix, names.host};
    Ref host = Ref::steal(compat::vectorcall(
        config_get.get(), config_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!host) {
        return nullptr;
    }
    // The URL is built with `+`, left to right, so a host or prefix object
    // with its own __radd__ takes part exactly as it would in Python.
    Ref url = Ref::steal(PyNumber_Add(names.https, host.get()));
    if (!url) {
        return nullptr;
    }
    call.line = 14;
    Ref prefix = Ref::steal(lookup_global(call.globals, names.API_PREFIX));
    if (!prefix) {
        return nullptr;
    }
    call.line = 13;
    url = Ref::steal(PyNumber_Add(url.get(), prefix.get()));
    if (!url) {
        return nullptr;
    }
    call.line = 14;
    url = Ref::steal(PyNumber_Add(url.get(), names.model_metadatas));
    if (!url) {
        return nullptr;
    }
    url = Ref::steal(PyNumber_Add(url.get(), names.query));
    if (!url) {
        return nullptr;
    }

    // A new headers dict every call: the host's function may keep or change it.
    call.line = 15;
    Ref headers = Ref::steal(PyDict_New());
    if (!headers || PyDict_SetItem(headers.get(), names.content_type,
                                   names.application_json) < 0) {
        return nullptr;
    }

    call.line = 16;
    Ref make_request = Ref::steal(lookup_global(call.globals, names.make_request));
    if (!make_request) {
        return nullptr;
    }
    // get, url; body=None, headers=headers, allow_503=False
    PyObject* request_args[6] = {nullptr,     names.get,     url.get(),
                                 Py_None,     headers.get(), Py_False};
    Ref api_data = Ref::steal(compat::vectorcall(make_request.get(), request_args + 1,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 names.request_kwnames));
    if (!api_data) {
        return nullptr;
    }

    call.line = 17;
    Ref total = Ref::steal(records::get(api_data.get(), names.total_items));
    if (!total) {
        return nullptr;
    }
    int has_members = records::truth(total.get());
    if (has_members < 0) {
        return nullptr;
    }
    if (has_members) {
        call.line = 18;
        return records::get(api_data.get(), names.member);
    }
    call.line = 20;
    return PyList_New(0);
}

}  // namespace

const FunctionDef fetch_function = {
    .name = "get_nuvalo_mmd",
    .params = 0,
    .def_line = 12,
    .traceback_slot = TRACEBACK_FETCH,
    .body = get_nuvalo_mmd,
};
