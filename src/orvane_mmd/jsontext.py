"""Strict JSON text, decoded one way for every input of the package.

:func:`loads` is what the command's files and the request's bodies go
through: standard JSON only (no ``NaN``, ``Infinity`` or ``-Infinity``), a
nesting depth of at most :data:`MAX_DEPTH`, and every refusal a
:class:`JSONTextError` whose message says in words what is wrong, without
the document's text.
"""

from __future__ import annotations

import json
from typing import Any, NoReturn, Union

# Deeper documents are refused: no model-metadata export comes near it, and
# the interpreter's own recursion limit is never reached while decoding.
MAX_DEPTH = 500


class JSONTextError(ValueError):
    """A text that is not a strict JSON document; the message is in words."""


def _constant(name: str) -> NoReturn:
    raise JSONTextError("%s is not a JSON value" % name)


def loads(data: Union[bytes, str]) -> Any:
    """The JSON document in `data`.  Raises JSONTextError for an empty text,
    invalid JSON, NaN or an infinity, or nesting deeper than MAX_DEPTH."""
    if not data.strip():
        raise JSONTextError("empty: no JSON document")
    try:
        return json.loads(data, parse_constant=_constant)
    except JSONTextError:
        raise
    except RecursionError:
        raise JSONTextError("nested more than %d levels deep" % MAX_DEPTH) from None
    except ValueError as exc:
        raise JSONTextError(str(exc)) from None
