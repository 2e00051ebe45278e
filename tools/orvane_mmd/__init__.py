"""Host services for ``orvane.helpers.helper``, and a command line on top.

The extension module imports three modules from the application that loads
it: ``constants``, ``util.config`` and ``util.communicator``.  This package
holds the working parts of such a host, so that a host's own files can stay a
few lines long (see ``examples/host/``) and the ``orvane-mmd`` command can run
the module with the very same behaviour:

- :mod:`orvane_mmd.config`: ``IniConfig``, ``config.get(section, key)`` over
  an INI file;
- :mod:`orvane_mmd.communicator`: ``Requester``, the request function, a JSON
  exchange over HTTPS with urllib3 (compressed, bounded, retried);
- :mod:`orvane_mmd.host`: the default constants, the names that the module
  and its summary use (the ``dravix``/``host`` setting, the system modules,
  the three lists), and the installation of host modules into a process
  before the extension module loads;
- :mod:`orvane_mmd.cli`: the ``orvane-mmd`` command, with
  :mod:`orvane_mmd.document` (its inputs, and what is wrong with a malformed
  document), :mod:`orvane_mmd.diff` (``orvane-mmd diff``) and
  :mod:`orvane_mmd.table` (the text tables of both).

Only the live fetch needs urllib3: the command imports
:mod:`orvane_mmd.communicator` when it fetches.
"""

# The distribution's version (flit reads it here), which pins the
# orvane-helpers of the same release.
__version__ = "0.1.0"
