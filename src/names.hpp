// The module's fixed texts: interned str objects made once per process (the
// module loads into one interpreter only) and kept for its lifetime.
#pragma once

#include "compat.hpp"
#include "refs.hpp"

// One row per text: the member's name, then its contents. The list is expanded twice, in Names to
// declare the members and in names_init() to fill them, so a new row needs no other edit. The two
// columns may differ: make_request holds "_make_request". Member names must be unique identifiers,
// and names_init() needs body, headers and allow_503 to stay. Keep the texts ASCII:
// records::equals() reads its literal as one-byte characters without checking its kind. Every row
// but the last ends in a backslash, or the macro would stop there.
#define HELPER_NAMES(X)                                                       \
    X(module_name, "orvane.helpers.helper")                                   \
    X(builtins_key, "__builtins__")                                           \
    X(builtins, "builtins")                                                   \
    X(test_key, "__test__")                                                   \
    X(constants, "constants")                                                 \
    X(util_communicator, "util.communicator")                                 \
    X(util_config, "util.config")                                             \
    X(API_PREFIX, "API_PREFIX")                                               \
    X(make_request, "_make_request")                                          \
    X(config, "config")                                                       \
    X(IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE,                                  \
      "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE")                                \
    X(get_nuvalo_mmd, "get_nuvalo_mmd")                                       \
    X(get_encrypted_searchable_fields, "get_encrypted_searchable_fields")     \
    X(get, "get")                                                             \
    X(append, "append")                                                       \
    X(dravix, "dravix")                                                       \
    X(host, "host")                                                           \
    X(https, "https://")                                                      \
    X(model_metadatas, "model_metadatas")                                     \
    X(query, "?$export=true&$limit=2147483647&$orderby=type&$relationships=true") \
    X(content_type, "Content-Type")                                           \
    X(application_json, "application/json")                                  \
    X(body, "body")                                                           \
    X(headers, "headers")                                                     \
    X(allow_503, "allow_503")                                                 \
    X(total_items, "hydra:totalItems")                                        \
    X(member, "hydra:member")                                                 \
    X(encrypted, "encrypted")                                                 \
    X(formType, "formType")                                                   \
    X(type, "type")                                                           \
    X(name, "name")                                                           \
    X(datetime, "datetime")                                                   \
    X(object, "object")                                                       \
    X(attributes, "attributes")                                               \
    X(peerReplicable, "peerReplicable")                                       \
    X(trackable, "trackable")                                                 \
    X(displayName, "displayName")                                             \
    X(display_name, "display_name")                                           \
    X(encrypted_fields, "encrypted_fields")                                   \
    X(datetime_fields, "datetime_fields")                                     \
    X(peer_replicable, "peer_replicable")                                     \
    X(json_field, "json_field")                                               \
    X(modifyDate, "modifyDate")                                               \
    X(createDate, "createDate")                                               \
    X(name_template, "{{ name }}")                                            \
    X(workflows, "workflows")                                                 \
    X(rules, "rules")                                                         \
    X(workflow_collections, "workflow_collections")                           \
    X(rule_collections, "rule_collections")

// Every member starts out null and is filled by names_init(), so nothing here may be used until
// that has returned 0. A failed call can leave some members set and others null. ProcessRef has a
// constexpr constructor and no destructor, so the global needs no code run at start-up and
// releases nothing at exit. Its members can't be copied, so neither can the struct.
struct Names {
// Only the first column matters here: X(get, "get") becomes `ProcessRef<> get;`. The text is used
// when names_init() expands the same row.
#define HELPER_NAME_MEMBER(member, text) ProcessRef<> member;
    HELPER_NAMES(HELPER_NAME_MEMBER)
#undef HELPER_NAME_MEMBER
    // ("body", "headers", "allow_503"): the keywords of the request call.
    ProcessRef<> request_kwnames;
};

// Members convert to a borrowed PyObject*, so names.get can be passed straight to a call that
// borrows its arguments. Code that hands one to something that takes over a reference must first
// add its own, as Ref::take() does, or the table's reference would be used up.
extern Names names;

// Makes the texts on first use; later calls do nothing.  0, or -1 with an
// exception set.
int names_init();
