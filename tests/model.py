"""A small model of the module's three functions in plain Python: the same
steps in the same order, each exception leaving a function with that
function's entry and the line of the failing step (in `model_entries`)."""

from call_table import CLASSIFY, FETCH, SUMMARY
from conftest import PREFIX
from support import QUERY, SYSTEM_NAMES, TOO_FEW, TOO_MANY

MISSING = object()


class Step:
    """The line of the step running now; an exception leaving the block
    gets this function's entry in front of those it already has."""

    def __init__(self, function):
        self.function = PREFIX + function
        self.line = None

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if exc is not None:
            exc.model_entries = [(self.function, self.line)] + getattr(exc, "model_entries", [])
        return False


def lookup(namespace, name):
    if name in namespace:
        return namespace[name]
    raise NameError("name '%s' is not defined" % name)


def model_fetch(namespace):
    with Step(FETCH) as step:
        step.line = 13
        host = lookup(namespace, "config").get("dravix", "host")
        url = "https://" + host
        step.line = 14
        prefix = lookup(namespace, "API_PREFIX")
        step.line = 13
        url = url + prefix
        step.line = 14
        url = url + "model_metadatas" + QUERY
        step.line = 15
        headers = {"Content-Type": "application/json"}
        step.line = 16
        api_data = lookup(namespace, "_make_request")(
            "get", url, body=None, headers=headers, allow_503=False)
        step.line = 17
        if api_data.get("hydra:totalItems"):
            step.line = 18
            return api_data.get("hydra:member")
        step.line = 20
        return []


def model_classify(attribute):
    with Step(CLASSIFY) as step:
        step.line = 24
        encrypted, datetime, json_field = [], [], []
        step.line = 28
        records = iter(attribute)
        while True:
            step.line = 28
            record = next(records, MISSING)
            if record is MISSING:
                break
            step.line = 29
            if record.get("encrypted"):
                step.line = 30
                encrypted.append(record.get("name"))
                continue
            step.line = 31
            if record.get("formType") == "datetime":
                step.line = 32
                datetime.append(record.get("name"))
                continue
            step.line = 33
            if record.get("type") == "object" or record.get("formType") == "object":
                step.line = 34
                json_field.append(record.get("name"))
        step.line = 37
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
    with Step(SUMMARY) as step:
        step.line = 41
        system = {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}
        step.line = 42
        members = model_fetch(namespace)
        step.line = 43
        summary = {}
        step.line = 44
        records = iter(members)
        while True:
            step.line = 44
            record = next(records, MISSING)
            if record is MISSING:
                break
            step.line = 45
            fields, datetime, json_field = unpack_three(classify(record["attributes"]))
            step.line = 46
            peer_replicable = record.get("peerReplicable", False)
            step.line = 47
            if record.get("trackable"):
                step.line = 48
                datetime.append("modifyDate")
                step.line = 49
                datetime.append("createDate")
            step.line = 50
            entry = {"display_name": record["displayName"], "encrypted_fields": fields,
                     "datetime_fields": datetime, "peer_replicable": peer_replicable,
                     "json_field": json_field}
            step.line = 55
            summary[record["type"]] = entry
        for step.line, name in enumerate(SYSTEM_NAMES, 57):
            summary[name] = system
        return summary

