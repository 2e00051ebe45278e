"""Coverage-guided fuzzing of the request package's hiding of secrets: a
token (any text that ORVANE_MMD_TOKEN takes) and a proxy's password, echoed
in text, in bytes and in log records, each character in any of the forms a
server or a log may give it, in any case.  No form of a secret may survive.

    python tools/fuzz/secrets.py tools/fuzz/corpus/secrets -max_total_time=60

(atheris, on an interpreter it has wheels for: CPython 3.12.)"""

import base64
import logging
import sys
import urllib.parse

import atheris

with atheris.instrument_imports():
    from orvane_mmd import settings
    from orvane_mmd.request.secrets import SHIELD, secrets_of

PLACEHOLDERS = ("<token>", "<password>")


def char_forms(c):
    """The forms of one character that an echo may give it."""
    forms = [c, repr(c)[1:-1], "%%%02X" % ord(c), "%%%02x" % ord(c)]
    utf8 = c.encode("utf-8")
    forms += ["".join("%%%02X" % b for b in utf8), utf8.decode("latin-1"),
              repr(utf8)[2:-1], repr(bytes([ord(c)]))[2:-1]]
    if c == " ":
        forms.append("+")
    if c.upper().lower() == c and len(c.upper()) == 1:
        forms.append(c.upper())
    return forms


def whole_forms(secret):
    """The forms of the whole secret, to be found in no hidden text."""
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret),
             secret.encode("utf-8").decode("latin-1")}
    for form in list(forms):
        forms |= {repr(form)[1:-1], repr(form.encode("utf-8"))[2:-1]}
    return {form.lower() for form in forms}


def survivors(text, secrets_forms):
    """The forms found in `text`, between the placeholders."""
    pieces = [text.lower()]
    for placeholder in PLACEHOLDERS:
        pieces = [part for piece in pieces for part in piece.split(placeholder)]
    return [form for form in secrets_forms if any(form in piece for piece in pieces)]


def test_one_input(data):
    provider = atheris.FuzzedDataProvider(data)
    # A token that ORVANE_MMD_TOKEN takes: Latin-1, no control character.
    token = "".join(chr(provider.ConsumeIntInRange(0x20, 0xFF))
                    for _ in range(provider.ConsumeIntInRange(1, 16)))
    try:
        token = settings.parse_token(token)
    except ValueError:
        return
    if not token or any(token in p for p in PLACEHOLDERS):
        return
    password = provider.ConsumeUnicodeNoSurrogates(8)
    proxy = "http://user:%s@proxy.example:3128" % urllib.parse.quote(password, safe="")
    secrets = secrets_of(token, proxy)
    credential = base64.b64encode(("user:" + password).encode("latin-1", "replace")).decode()
    known = whole_forms(token)
    if password and not any(password in p for p in PLACEHOLDERS):
        known |= whole_forms(password) | {credential.lower()}
    # The echo: each character of the token in a form of its own.
    echo = "".join(provider.PickValueInList(char_forms(c)) for c in token)
    before = provider.ConsumeUnicodeNoSurrogates(12)
    after = provider.ConsumeUnicodeNoSurrogates(12)
    texts = [before + echo + after, before + password + after, before + credential + after,
             repr(before + token + after), repr((before + token + after).encode("utf-8"))]
    for text in texts:
        found = survivors(secrets.hide(text), known)
        assert not found, (token, text, found)
    # Bytes: as http.client reads a header line, Latin-1.
    blob = before.encode("utf-8", "replace") + token.encode(
        provider.PickValueInList(["utf-8", "latin-1"])) + after.encode("utf-8", "replace")
    found = survivors(secrets.hide(blob.decode("latin-1")), known)
    assert not found, (token, blob, found)
    # A log record of urllib3's while a call runs: its message, its args
    # (quoted with %r, as urllib3 quotes what it cannot parse) and its
    # traceback.
    logger = logging.getLogger("urllib3.connectionpool")
    try:
        raise ValueError(texts[0])
    except ValueError:
        record = logger.makeRecord(logger.name, logging.WARNING, __file__, 1, "echo %r %s",
                                   (blob.decode("latin-1"), echo), sys.exc_info())
    SHIELD.enter(secrets)
    try:
        SHIELD.filter(record)
    finally:
        SHIELD.leave(secrets)
    found = survivors(logging.Formatter().format(record), known)
    assert not found, (token, found)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
