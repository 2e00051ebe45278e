"""The host configuration: ``config.get(section, key)`` read from an INI file
at every call, so that an edit takes effect at the next fetch."""

from __future__ import annotations

import os
import time
from typing import TYPE_CHECKING

from orvane_mmd import table
from orvane_mmd.reading import read_path
from orvane_mmd.settings import DEFAULT_MAX_BYTES

if TYPE_CHECKING:
    from typing import Optional, Union

    PathLike = Union[str, "os.PathLike[str]"]


class ConfigError(Exception):
    """A setting could not be read: the message names the file, section and key."""


class IniConfig:
    """Read by `deadline` where given, else within `timeout` s (None: no limit)."""

    def __init__(self, path: PathLike, max_bytes: int = DEFAULT_MAX_BYTES,
                 timeout: Optional[float] = None, deadline: Optional[float] = None) -> None:
        self.path, self.max_bytes = os.fspath(path), max_bytes
        self.timeout, self.deadline = timeout, deadline

    def get(self, section: str, key: str) -> str:
        import configparser  # (here: only --config reads a file)

        where = "configuration file %s" % table.printable(self.path)
        looking = "(looking for key %r in section [%s])" % (key, section)
        parser = configparser.ConfigParser(interpolation=None)
        try:
            raw = read_path(self.path, self.max_bytes, self.deadline if self.timeout is None
                            or self.deadline is not None else time.monotonic() + self.timeout)
            # utf-8-sig: past a byte-order mark, as the JSON inputs are read.
            parser.read_string(raw.decode("utf-8-sig"), source=self.path)
        except TimeoutError:
            raise ConfigError("cannot read %s %s: its end did not come within %g s (--timeout)"
                              % (where, looking, self.timeout or 0)) from None
        except OSError as exc:
            raise ConfigError("cannot read %s %s: %s"
                              % (where, looking, exc.strerror or exc)) from None
        except (configparser.Error, UnicodeDecodeError) as exc:
            text = str(exc).strip()
            reason = table.printable(text.splitlines()[0]) if text else type(exc).__name__
            raise ConfigError("%s is not a valid INI file %s: %s"
                              % (where, looking, reason)) from None
        if not parser.has_section(section):
            raise ConfigError("%s has no section [%s] (looking for key %r)"
                              % (where, section, key))
        if not parser.has_option(section, key):
            raise ConfigError("%s has no key %r in section [%s]" % (where, key, section))
        return parser.get(section, key)
