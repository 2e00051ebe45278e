"""What several test files share: the texts that the command and the
module must give, and a few helpers."""

import os

# The query text of the model-metadata URL, "?" and all, the four system
# modules and the one entry that they share, as a summary must show them.
QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"
SYSTEM_NAMES = ("workflows", "rules", "workflow_collections", "rule_collections")
SYSTEM_ENTRY = {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}

# Set where the suite runs under qemu-user.  The emulator opens files of its
# own when a program starts, and a descriptor that the test closed for the
# program (standard input) is taken by one of them.
EMULATED = bool(os.environ.get("ORVANE_TEST_EMULATED"))


def examples(count):
    """A property test's number of examples: `count`, times ORVANE_TEST_SCALE
    where a run sets it."""
    scale = float(os.environ.get("ORVANE_TEST_SCALE") or 1)
    return max(10, int(count * scale))


def decoder_words(text):
    """What orvane_mmd.jsontext says of `text`, a text it refuses."""
    from orvane_mmd import jsontext

    try:
        jsontext.loads(text)
    except jsontext.JSONTextError as exc:
        return str(exc)
    raise AssertionError("decoded: %r" % (text,))


# msgspec is a requirement now; the name stays for the tests that still ask.
HAVE_MSGSPEC = True
