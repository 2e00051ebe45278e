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
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

struct Lists {
    PyObject* encrypted;
    PyObject* datetime;
    PyObject* json;
};

// The tests, in their order; the first that holds decides.  `Reader` reads
// one record: `test(key, literal)` is get(key) == literal, or with no
// literal the truth of get(key); `add_name(list)` appends get("name").
template <class Reader>
int classify_with(Call& call, const Reader& read, const Lists& lists) {
    call.line = 29;
    int hit = read.test(ENCRYPTED, nullptr);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 30;
        return read.add_name(lists.encrypted);
    }
    call.line = 31;
    hit = read.test(FORM_TYPE, names.datetime);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 32;
        return read.add_name(lists.datetime);
    }
    call.line = 33;
    hit = read.test(TYPE, names.object);
    if (hit == 0) {
        hit = read.test(FORM_TYPE, names.object);
    }
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 34;
        return read.add_name(lists.json);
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

// Any other record, through its own get method, looked up for every read.
struct GenericReader {
    PyObject* record;
    const AttributeKeys::Texts& texts;

    int test(AttributeKey key, PyObject* literal) const {
        Ref v = records::get(record, texts[key]);
        if (!v) {
            return -1;
        }
        return literal ? records::equals(v.get(), literal) : records::truth(v.get());
    }
    int add_name(PyObject* list) const {
        Ref name = records::get(record, texts[NAME]);
        return name ? PyList_Append(list, name.get()) : -1;
    }
};

}  // namespace

int classify_attributes(Call& call, PyObject* attribute, AttributeKeys& keys, Classified& out) {
    call.line = 24;
    out.fields_list = Ref::steal(PyList_New(0));
    if (!out.fields_list) {
        return -1;
    }
    call.line = 25;
    out.datetime_list = Ref::steal(PyList_New(0));
    if (!out.datetime_list) {
        return -1;
    }
    call.line = 26;
    out.json_list = Ref::steal(PyList_New(0));
    if (!out.json_list) {
        return -1;
    }
    const Lists lists{out.fields_list.get(), out.datetime_list.get(), out.json_list.get()};

    // The keys are adopted from the second dict record (adopting costs
    // more than it saves on a single record), unless the caller has adopted
    // them already.
    int dict_records = 0;
    int done = records::for_each(call, 28, attribute, [&](PyObject* record) {
        if (!PyDict_CheckExact(record)) {
            return classify_with(call, GenericReader{record, keys.texts()}, lists);
        }
        if (++dict_records == 2 && !keys.adopted()) {
            keys.adopt(record);
        }
        return classify_with(call, DictReader{record, keys}, lists);
    });
    return done;
}

namespace {

Ref get_encrypted_searchable_fields(Call& call, PyObject* attribute) {
    AttributeKeys keys(attribute_texts());
    Classified lists;
    if (classify_attributes(call, attribute, keys, lists) < 0) {
        return Ref();
    }
    call.line = 37;
    Ref result = Ref::steal(PyTuple_New(3));
    if (!result) {
        return result;
    }
    PyTuple_SET_ITEM(result.get(), 0, lists.fields_list.release());
    PyTuple_SET_ITEM(result.get(), 1, lists.datetime_list.release());
    PyTuple_SET_ITEM(result.get(), 2, lists.json_list.release());
    return result;
}

}  // namespace

FunctionDef classify_function = {
    .name = "get_encrypted_searchable_fields",
    .params = 1,
    .def_line = 23,
    .body = get_encrypted_searchable_fields,
    .traceback = TracebackSite("orvane.helpers.helper.get_encrypted_searchable_fields"),
};
