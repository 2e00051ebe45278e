"""The objects the tests hand to the module: records and iterables of every
kind, values whose protocols raise or change what is being read, the host
configuration; and the walker that reads back the traceback entries the
module added to an exception.

Plain Python with no test framework: the tests that run in a fresh
interpreter import it there too."""

from collections.abc import Mapping

# The file and the name prefix of the module's traceback entries.
HELPER_FILE = "orvane/helpers/helper"
PREFIX = "orvane.helpers.helper."


def module_entries(exc):
    """The traceback entries that the module added to `exc`, outermost
    first, as (function name, line)."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == HELPER_FILE:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


class Failure(Exception):
    """Raised by the tests' own objects, so that it can only come from them."""


# -- records ------------------------------------------------------------------


def attr(name, **fields):
    """An attribute record."""
    record = {"name": name}
    record.update(fields)
    return record


def module(type_, display_name="Display", attributes=None, **optional):
    """A module record; `attributes` is stored as it is (a new list if None)."""
    record = {"type": type_, "displayName": display_name,
              "attributes": [] if attributes is None else attributes}
    record.update(optional)
    return record


class Record(Mapping):
    """A mapping that is not a dict: subscription and the inherited `get`."""

    def __init__(self, *args, **kwargs):
        self._data = dict(*args, **kwargs)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __repr__(self):
        return "Record(%r)" % (self._data,)


class Raising(Record):
    """A record whose `get` raises for the keys in `get_fails` and whose
    subscription raises for those in `item_fails`."""

    def __init__(self, data, get_fails=(), item_fails=()):
        super().__init__(data)
        self.get_fails = get_fails
        self.item_fails = item_fails

    def get(self, key, *default):
        if key in self.get_fails:
            raise Failure("get", key)
        return self._data.get(key, *default)

    def __getitem__(self, key):
        if key in self.item_fails:
            raise Failure("getitem", key)
        return self._data[key]


class Hooked(Record):
    """A record whose `get` runs `hooks[key]()` before it answers."""

    def __init__(self, data, **hooks):
        super().__init__(data)
        self.hooks = hooks

    def get(self, key, *default):
        hook = self.hooks.get(key)
        if hook is not None:
            hook()
        return self._data.get(key, *default)


class NoGet:
    """Subscription but no `get`."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]


class Text(str):
    """A text of its own: never interned or shared, so that its identity
    and its reference count mean something."""


# -- iterables ----------------------------------------------------------------


class Items:
    """An iterable that is no list or tuple: each iteration gives `items`,
    then raises `end`: StopIteration, a subclass of it or any other
    exception, a class (raised anew, with the text "end") or an instance
    (raised as it is).  With `iter_fails`, `__iter__` itself raises.
    `asked` counts the items asked for."""

    def __init__(self, items, end=StopIteration, iter_fails=False):
        self.items = items
        self.end = end
        self.iter_fails = iter_fails
        self.asked = 0

    def __iter__(self):
        if self.iter_fails:
            raise Failure("iter")
        return _ItemsIterator(self)


class _ItemsIterator:
    def __init__(self, source):
        self.source = source
        self.index = 0

    def __iter__(self):
        return self

    def __next__(self):
        source = self.source
        source.asked += 1
        if self.index < len(source.items):
            self.index += 1
            return source.items[self.index - 1]
        raise source.end("end") if isinstance(source.end, type) else source.end


class EndOfItems(StopIteration):
    """A subclass of StopIteration, which ends a loop as StopIteration does."""


# -- values whose protocols answer oddly or raise ---------------------------


class Truthy:
    """True by its own truth test: what a comparison may return instead of
    a bool."""

    def __bool__(self):
        return True


class BadTruth:
    def __bool__(self):
        raise Failure("truth")


class BadEquality:
    """`==` raises (against `text` only, when given; false for anything
    else)."""

    __hash__ = object.__hash__

    def __init__(self, text=None):
        self.text = text

    def __eq__(self, other):
        if self.text is None or other == self.text:
            raise Failure("eq", other)
        return False


class BadEqualityResult:
    """`==` gives an object whose truth test raises."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return BadTruth()


class BadText(str):
    """A text whose `==` raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Failure("text eq", other)


class BadHash:
    def __hash__(self):
        raise Failure("hash")


class Collides:
    """Hashes like `text`; once armed, comparing it raises.  As a dict key
    it stands in front of `text` when it went in first."""

    def __init__(self, text, armed=True):
        self.text = text
        self.armed = armed

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.armed:
            raise Failure("key eq", other)
        return False


def keyed(text, data):
    """A dict of `data` whose look-ups of `text` first meet a key that
    raises when compared."""
    collider = Collides(text, armed=False)
    record = {collider: None}
    record.update(data)
    collider.armed = True
    return record


class Hook:
    """A value whose truth test first runs `action()`."""

    def __init__(self, action, truth=True):
        self.action = action
        self.truth = truth

    def __bool__(self):
        self.action()
        return self.truth


# -- the host -----------------------------------------------------------------


class Config:
    """The host configuration: `get(section, key)` answers `host`.  Each
    call is noted in `calls`, unless `record` is false (then the call
    allocates nothing)."""

    def __init__(self, host="platform.example", record=True):
        self.host = host
        self.calls = [] if record else None

    def get(self, section, key):
        if self.calls is not None:
            self.calls.append((section, key))
        return self.host
