// get_nuvalo_mmd(): one request for the model metadata through the host's
// _make_request, returning the collection's module records.
//
// The function reads as this Python; an exception leaving it names the line
// (as numbered here) of the step that raised it:
//
//   12  def get_nuvalo_mmd():
//   13      url = ("https://" + config.get("dravix", "host") +
//   14             API_PREFIX + "model_metadatas" +
//   14             "?$export=true&$limit=2147483647&$orderby=type&$relationships=true")
//   15      headers = {"Content-Type": "application/json"}
//   16      api_data = _make_request("get", url, body=None, headers=headers, allow_503=False)
//   17      if api_data.get("hydra:totalItems"):
//   18          return api_data.get("hydra:member")
//   19      else:
//   20          return []
//
// The statement that builds the URL spans two lines, and its steps report
// them as the interpreter's own line table does: reading API_PREFIX and the
// last two additions belong to line 14, while adding API_PREFIX to the text
// built so far belongs to line 13, where that sum began.
#include "function.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

// The lines of the listing above, by step.
namespace lines {
constexpr int def = 12;
constexpr int url = 13;       // the URL statement and its sums
constexpr int url_rest = 14;  // its second line: API_PREFIX and the last two texts
constexpr int headers = 15;
constexpr int request = 16;
constexpr int total_test = 17;
constexpr int members = 18;
constexpr int no_members = 20;
}  // namespace lines

Ref get_nuvalo_mmd(Call& call, PyObject*) {
    // The record API's host, from the host configuration, read afresh.
    call.line = lines::url;
    Ref config = lookup_global(call.globals, names.config);
    if (!config) {
        return config;
    }
    Ref config_get = Ref::steal(PyObject_GetAttr(config.get(), names.get));
    if (!config_get) {
        return config_get;
    }
    PyObject* config_args[3] = {nullptr, names.dravix, names.host};
    Ref host = compat::vectorcall(config_get.get(), config_args + 1,
                                  2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!host) {
        return host;
    }
    // The URL is built with `+`, left to right, so a host or prefix object
    // with its own __radd__ takes part exactly as it would in Python.
    Ref url = Ref::steal(PyNumber_Add(names.https, host.get()));
    if (!url) {
        return url;
    }
    call.line = lines::url_rest;  // API_PREFIX is read on the second line of the statement...
    Ref prefix = lookup_global(call.globals, names.API_PREFIX);
    if (!prefix) {
        return prefix;
    }
    call.line = lines::url;  // ...and added to the sum begun on its first
    url = Ref::steal(PyNumber_Add(url.get(), prefix.get()));
    if (!url) {
        return url;
    }
    call.line = lines::url_rest;
    url = Ref::steal(PyNumber_Add(url.get(), names.model_metadatas));
    if (!url) {
        return url;
    }
    url = Ref::steal(PyNumber_Add(url.get(), names.query));
    if (!url) {
        return url;
    }

    // A new headers dict every call: the host's function may keep or change it.
    call.line = lines::headers;
    Ref headers = Ref::steal(PyDict_New());
    if (!headers ||
        PyDict_SetItem(headers.get(), names.content_type, names.application_json) < 0) {
        return Ref();
    }

    call.line = lines::request;
    Ref make_request = lookup_global(call.globals, names.make_request);
    if (!make_request) {
        return make_request;
    }
    // get, url; body=None, headers=headers, allow_503=False
    PyObject* request_args[6] = {nullptr, names.get,     url.get(),
                                 Py_None, headers.get(), Py_False};
    Ref api_data = compat::vectorcall(make_request.get(), request_args + 1,
                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      names.request_kwnames);
    if (!api_data) {
        return api_data;
    }

    call.line = lines::total_test;
    Ref total = records::get(api_data.get(), names.total_items);
    if (!total) {
        return total;
    }
    int has_members = records::truth(total.get());
    if (has_members < 0) {
        return Ref();
    }
    if (has_members) {
        call.line = lines::members;
        return records::get(api_data.get(), names.member);
    }
    call.line = lines::no_members;
    return Ref::steal(PyList_New(0));
}

}  // namespace

FunctionDef fetch_function = {
    .name = "get_nuvalo_mmd",
    .params = 0,
    .def_line = lines::def,
    .body = get_nuvalo_mmd,
    .traceback = TracebackSite("orvane.helpers.helper.get_nuvalo_mmd"),
};
