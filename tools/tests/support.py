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


def secret_forms(secret):
    """The forms of `secret` that the request package hides (to be looked
    for in any case): as it is, percent- and form-encoded as UTF-8 and
    Latin-1, its UTF-8 bytes read as Latin-1, and each as repr() escapes it
    in a text and in bytes."""
    import urllib.parse

    forms = {secret, secret.encode("utf-8").decode("latin-1")}
    for encoding in ("utf-8", "latin-1"):
        try:
            secret.encode(encoding)
        except UnicodeEncodeError:
            continue
        forms |= {urllib.parse.quote(secret, safe="", encoding=encoding),
                  urllib.parse.quote_plus(secret, safe="", encoding=encoding)}
    for form in list(forms):
        forms |= {repr(form)[1:-1], repr(form.encode("utf-8"))[2:-1]}
        try:
            forms.add(repr(form.encode("latin-1"))[2:-1])
        except UnicodeEncodeError:
            pass
    return sorted(forms)


def chained(error):
    """`error` and every exception chained to it (``__cause__`` and
    ``__context__``), each once, whether a traceback would show it or not."""
    seen, todo = [], [error]
    while todo:
        exc = todo.pop()
        if exc is not None and not any(exc is e for e in seen):
            seen.append(exc)
            todo += [exc.__cause__, exc.__context__]
    return seen


def package_frames(exc):
    """The frames of the package that the traceback of `exc` keeps."""
    tb = exc.__traceback__
    while tb is not None:
        if "orvane_mmd" in tb.tb_frame.f_code.co_filename:
            yield tb.tb_frame
        tb = tb.tb_next
