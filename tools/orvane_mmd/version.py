"""The distribution's version (tools/pyproject.toml's, which pins orvane-helpers
of the same release), in a module that imports nothing."""

VERSION = "0.1.0"
