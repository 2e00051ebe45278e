// get_encrypted_searchable_fields(attribute): sorts one module's attribute
// records into the encrypted, date-time and JSON-object attribute names.
//
// The function reads as this Python; an exception leaving it names the line
// (as numbered here) of the statement that raised it:
//
//   23  def get_encrypted_searchable_fields(attribute):
//   24      encrypted_fields = []
//   25      datetime_fields = []
//   26      json_field = []
//   27
//   28      for attr in attribute:
//   29          if attr.get("encrypted"):
//   30              encrypted_fields.append(attr.get("name"))
//   31          elif attr.get("formType") == "datetime":
//   32              datetime_fields.append(attr.get("name"))
//   33          elif attr.get("type") == "object" or attr.get("formType") == "object":
//   34              json_field.append(attr.get("name"))
//   ..
//   37      return encrypted_fields, datetime_fields, json_field
#include "classify.hpp"

#include "function.hpp"
#include "loop.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

// The lines of the listing above, by step.
namespace lines {
constexpr int def = 23;
constexpr int new_encrypted = 24;
constexpr int new_datetime = 25;
constexpr int new_json = 26;
constexpr int for_attr = 28;
constexpr int encrypted_test = 29;
constexpr int encrypted_append = 30;
constexpr int datetime_test = 31;
constexpr int datetime_append = 32;
constexpr int json_test = 33;
constexpr int json_append = 34;
constexpr int result = 37;
}  // namespace lines

// The tests, in their order; the first that holds decides.  `Reader` reads
// one record: `test(key, literal)` is get(key) == literal, or with no
// literal the truth of get(key); `add_name(list)` appends get("name").
template <class Reader>
int classify_with(Call& call, const Reader& read, const Classified& lists) {
    call.line = lines::encrypted_test;
    int hit = read.test(ENCRYPTED, nullptr);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = lines::encrypted_append;
        return read.add_name(lists.encrypted_fields.get());
    }
    call.line = lines::datetime_test;
    hit = read.test(FORM_TYPE, names.datetime);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = lines::datetime_append;
        return read.add_name(lists.datetime_fields.get());
    }
    call.line = lines::json_test;
    hit = read.test(TYPE, names.object);
    if (hit == 0) {
        hit = read.test(FORM_TYPE, names.object);
    }
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = lines::json_append;
        return read.add_name(lists.json_fields.get());
    }
    return 0;
}

// An exact dict, read in place.  Read values are borrowed: nothing of the
// host's runs between a read and the use of its value, except inside
// truth() and equals(), which hold their own reference where it can.
struct DictReader {
    PyObject* record;
    const AttributeKeys& keys;

    int test(AttributeKey key, PyObject* literal) const {
        PyObject* v = keys.value(record, key);
        if (v == nullptr) {
            return -1;
        }
        return literal ? records::equals(v, literal) : records::truth(v);
    }
    int add_name(PyObject* list) const {
        PyObject* name = keys.value(record, NAME);
        return name != nullptr ? PyList_Append(list, name) : -1;
    }
};

// What a read of a record's own get is tested with: the truth of `v`, or
// with a literal v == literal.  Out of line, as is the get itself, so that
// the frame of the function that reads (below) stays small.
[[gnu::noinline]] int test_value(PyObject* v, PyObject* literal) {
    return literal ? records::equals(v, literal) : records::truth(v);
}

inline Ref get_of(PyObject* record, PyObject* key) {
    PyObject* args[3] = {nullptr, record, key};
    return compat::call_method(names.get, args + 1, 2);
}

// Any other record, through its own get method, looked up for every read.
struct GenericReader {
    PyObject* record;

    static PyObject* text(AttributeKey key) { return attribute_texts()[key]; }
    int test(AttributeKey key, PyObject* literal) const {
        Ref v = get_of(record, text(key));
        return v ? test_value(v.get(), literal) : -1;
    }
    int add_name(PyObject* list) const {
        Ref name = get_of(record, text(NAME));
        return name ? PyList_Append(list, name.get()) : -1;
    }
};

// A record that is not an exact dict, in a function of its own: its get may
// call back into the module, and every level of that recursion holds this
// frame, so it holds no more than the record and where the names go.
[[gnu::noinline]] int classify_generic(Call& call, PyObject* record, const Classified& lists) {
    return classify_with(call, GenericReader{record}, lists);
}

// An exact dict record, read in place; the keys are adopted from the
// second dict record (adopting costs more than it saves on a single
// record), unless the caller has adopted them already.
[[gnu::noinline]] int classify_dict(Call& call, PyObject* record, AttributeKeys& keys,
                                    int& dict_records, const Classified& lists) {
    if (++dict_records == 2 && !keys.adopted()) {
        keys.adopt(record, attribute_texts());
    }
    return classify_with(call, DictReader{record, keys}, lists);
}

// Lines 24 to 34.  The loop holds no more than it must, and the records are
// read in functions of their own: a record's get may call back into the
// module, and each level of that recursion holds the frames down to the
// read.  Inlined into the function's body, so that no frame of its own sits
// between the body (which holds the keys and the lists) and the loop.
[[gnu::always_inline]] inline int classify_in_place(Call& call, PyObject* attribute,
                                                    AttributeKeys& keys, Classified& out) {
    call.line = lines::new_encrypted;
    out.encrypted_fields = Ref::steal(PyList_New(0));
    if (!out.encrypted_fields) {
        return -1;
    }
    call.line = lines::new_datetime;
    out.datetime_fields = Ref::steal(PyList_New(0));
    if (!out.datetime_fields) {
        return -1;
    }
    call.line = lines::new_json;
    out.json_fields = Ref::steal(PyList_New(0));
    if (!out.json_fields) {
        return -1;
    }
    int dict_records = 0;
    return loop::for_each(call, lines::for_attr, attribute, [&](PyObject* record) {
        return PyDict_CheckExact(record) ? classify_dict(call, record, keys, dict_records, out)
                                         : classify_generic(call, record, out);
    });
}

Ref get_encrypted_searchable_fields(Call& call, PyObject* attribute) {
    AttributeKeys keys(attribute_texts());
    Classified lists;
    if (classify_in_place(call, attribute, keys, lists) < 0) {
        return Ref();
    }
    call.line = lines::result;
    Ref result = Ref::steal(PyTuple_New(3));
    if (!result) {
        return result;
    }
    PyTuple_SET_ITEM(result.get(), 0, lists.encrypted_fields.release());
    PyTuple_SET_ITEM(result.get(), 1, lists.datetime_fields.release());
    PyTuple_SET_ITEM(result.get(), 2, lists.json_fields.release());
    return result;
}

}  // namespace

int classify_attributes(Call& call, PyObject* attribute, AttributeKeys& keys, Classified& out) {
    return classify_in_place(call, attribute, keys, out);
}

FunctionDef classify_function = {
    .name = "get_encrypted_searchable_fields",
    .params = 1,
    .def_line = lines::def,
    .body = get_encrypted_searchable_fields,
    .traceback = TracebackSite("orvane.helpers.helper.get_encrypted_searchable_fields"),
};
