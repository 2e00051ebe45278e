"""A small model of the module's three functions in plain Python: the same
steps in the same order, each exception leaving a function with that
function's entry and the line of the failing step (in `model_entries`).

The steps are named here once, each as the traceback entry (function, line)
that a failure of the step gives: `IN_FETCH.REQUEST`, `IN_SUMMARY.CLASSIFY`,
`IN_INIT.CONFIG` and so on.  The tests compare the entries they get with
these.

What the steps compute is plain.py's statement of the three functions, step
for step (test_properties.py checks that the two agree); the query and the
system modules are the installed package's."""

from collections import namedtuple

from objects import PREFIX
from support import QUERY, SYSTEM_NAMES, TOO_FEW, TOO_MANY, system_entry

FETCH = "get_nuvalo_mmd"
CLASSIFY = "get_encrypted_searchable_fields"
SUMMARY = "get_mmd_meta"

Entry = namedtuple("Entry", "function line")


class Steps:
    """The steps of one function, each an attribute that holds its
    traceback entry."""

    def __init__(self, function, **lines):
        self.function = function
        for name, line in lines.items():
            setattr(self, name, Entry(function, line))


# The module body that the load runs; a failed load's entry names "init ...".
IN_INIT = Steps(
    "init orvane.helpers.helper",
    SETUP=1,            # recording the module, __builtins__, registering it, __test__
    API_PREFIX=6,       # the host names, imported and bound in this order
    MAKE_REQUEST=7,
    CONFIG=8,
    IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE=9,
    DEFINE_FETCH=12,    # the three function objects
    DEFINE_CLASSIFY=23,
    DEFINE_SUMMARY=40,
)

IN_FETCH = Steps(
    PREFIX + FETCH,
    HOST=13,            # config.get("dravix", "host"), "https://" + host, + API_PREFIX
    PREFIX=14,          # reading API_PREFIX, + "model_metadatas", + the query
    HEADERS=15,
    REQUEST=16,         # reading _make_request, the request
    TOTAL=17,           # api_data.get("hydra:totalItems") and its truth
    MEMBER=18,          # api_data.get("hydra:member")
    EMPTY=20,           # the empty list
)

IN_CLASSIFY = Steps(
    PREFIX + CLASSIFY,
    NEW_ENCRYPTED=24,   # the three lists
    NEW_DATETIME=25,
    NEW_JSON=26,
    ITERATE=28,         # the iterator, and each next record
    IF_ENCRYPTED=29,
    ADD_ENCRYPTED=30,   # with its get("name")
    IF_DATETIME=31,
    ADD_DATETIME=32,
    IF_JSON=33,         # both halves
    ADD_JSON=34,
    RESULT=37,          # the tuple
)

IN_SUMMARY = Steps(
    PREFIX + SUMMARY,
    NEW_SYSTEM_ENTRY=41,
    FETCH=42,
    NEW_SUMMARY=43,
    ITERATE=44,
    CLASSIFY=45,        # the look-up, "attributes", the call, the unpacking
    PEER_REPLICABLE=46,
    IF_TRACKABLE=47,
    ADD_MODIFY_DATE=48,
    ADD_CREATE_DATE=49,
    ENTRY=50,           # the new entry and "displayName"
    STORE=55,           # "type" and the store under it
)
# Storing the system entry under each system name, in this order.
IN_SUMMARY.STORE_SYSTEM = {name: Entry(IN_SUMMARY.function, line)
                           for line, name in enumerate(SYSTEM_NAMES, 57)}

MISSING = object()


class Step:
    """The step running now (`at`); an exception leaving the block gets
    that step's entry in front of those it already has."""

    def __init__(self):
        self.at = None

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if exc is not None:
            exc.model_entries = [self.at] + getattr(exc, "model_entries", [])
        return False


def lookup(namespace, name):
    if name in namespace:
        return namespace[name]
    raise NameError("name '%s' is not defined" % name)


def model_fetch(namespace):
    with Step() as step:
        step.at = IN_FETCH.HOST
        host = lookup(namespace, "config").get("dravix", "host")
        url = "https://" + host
        step.at = IN_FETCH.PREFIX
        prefix = lookup(namespace, "API_PREFIX")
        step.at = IN_FETCH.HOST
        url = url + prefix
        step.at = IN_FETCH.PREFIX
        url = url + "model_metadatas" + QUERY
        step.at = IN_FETCH.HEADERS
        headers = {"Content-Type": "application/json"}
        step.at = IN_FETCH.REQUEST
        api_data = lookup(namespace, "_make_request")(
            "get", url, body=None, headers=headers, allow_503=False)
        step.at = IN_FETCH.TOTAL
        if api_data.get("hydra:totalItems"):
            step.at = IN_FETCH.MEMBER
            return api_data.get("hydra:member")
        step.at = IN_FETCH.EMPTY
        return []


def model_classify(attribute):
    with Step() as step:
        step.at = IN_CLASSIFY.NEW_ENCRYPTED
        encrypted, datetime, json_field = [], [], []
        step.at = IN_CLASSIFY.ITERATE
        records = iter(attribute)
        while True:
            step.at = IN_CLASSIFY.ITERATE
            record = next(records, MISSING)
            if record is MISSING:
                break
            step.at = IN_CLASSIFY.IF_ENCRYPTED
            if record.get("encrypted"):
                step.at = IN_CLASSIFY.ADD_ENCRYPTED
                encrypted.append(record.get("name"))
                continue
            step.at = IN_CLASSIFY.IF_DATETIME
            if record.get("formType") == "datetime":
                step.at = IN_CLASSIFY.ADD_DATETIME
                datetime.append(record.get("name"))
                continue
            step.at = IN_CLASSIFY.IF_JSON
            if record.get("type") == "object" or record.get("formType") == "object":
                step.at = IN_CLASSIFY.ADD_JSON
                json_field.append(record.get("name"))
        step.at = IN_CLASSIFY.RESULT
        return encrypted, datetime, json_field


def unpack_three(result):
    def too_few(n):
        return ValueError(TOO_FEW % (n, "" if n == 1 else "s"))
    if type(result) in (tuple, list):
        if len(result) > 3:
            raise ValueError(TOO_MANY)
        if len(result) < 3:
            raise too_few(len(result))
        return result
    items = iter(result)
    taken = []
    for _ in range(3):
        item = next(items, MISSING)
        if item is MISSING:
            raise too_few(len(taken))
        taken.append(item)
    if next(items, MISSING) is not MISSING:
        raise ValueError(TOO_MANY)
    return taken


def model_summary(namespace, classify=model_classify):
    with Step() as step:
        step.at = IN_SUMMARY.NEW_SYSTEM_ENTRY
        system = system_entry()
        step.at = IN_SUMMARY.FETCH
        members = model_fetch(namespace)
        step.at = IN_SUMMARY.NEW_SUMMARY
        summary = {}
        step.at = IN_SUMMARY.ITERATE
        records = iter(members)
        while True:
            step.at = IN_SUMMARY.ITERATE
            record = next(records, MISSING)
            if record is MISSING:
                break
            step.at = IN_SUMMARY.CLASSIFY
            fields, datetime, json_field = unpack_three(classify(record["attributes"]))
            step.at = IN_SUMMARY.PEER_REPLICABLE
            peer_replicable = record.get("peerReplicable", False)
            step.at = IN_SUMMARY.IF_TRACKABLE
            if record.get("trackable"):
                step.at = IN_SUMMARY.ADD_MODIFY_DATE
                datetime.append("modifyDate")
                step.at = IN_SUMMARY.ADD_CREATE_DATE
                datetime.append("createDate")
            step.at = IN_SUMMARY.ENTRY
            entry = {"display_name": record["displayName"], "encrypted_fields": fields,
                     "datetime_fields": datetime, "peer_replicable": peer_replicable,
                     "json_field": json_field}
            step.at = IN_SUMMARY.STORE
            summary[record["type"]] = entry
        for name in SYSTEM_NAMES:
            step.at = IN_SUMMARY.STORE_SYSTEM[name]
            summary[name] = system
        return summary

