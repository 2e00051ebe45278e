// The classification of one module's attribute records, as the summary runs
// it for every module of one fetch.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "records.hpp"

// The keys of attribute records, in the order of the tests.
enum AttributeKey { ENCRYPTED, FORM_TYPE, TYPE, NAME, ATTRIBUTE_KEYS };

// How exact-dict attribute records are read.  One fetch decodes all its
// records with the same key objects, so the summary carries what one
// classification has adopted on to the next.
using AttributeKeys = records::DictKeys<ATTRIBUTE_KEYS>;

inline AttributeKeys::Texts attribute_texts() {
    return {names.encrypted, names.formType, names.type, names.name};
}

// The three lists of attribute names of one classification, in the order of
// the tuple that get_encrypted_searchable_fields returns.
struct Classified {
    Ref encrypted_fields;
    Ref datetime_fields;
    Ref json_fields;
};

// The function's row (classify.cpp), which the summary runs directly.
extern FunctionDef classify_function;  // get_encrypted_searchable_fields

// Lines 24 to 34 of get_encrypted_searchable_fields(attribute): the three
// lists made and filled, reading exact-dict records with `keys`.  0, or -1
// with an exception set; the summary takes the lists as they are, where the
// function itself hands them out in a tuple.
int classify_attributes(Call& call, PyObject* attribute, AttributeKeys& keys, Classified& out);
