"""``python -m orvane_mmd``: the ``orvane-mmd`` command."""

import sys

from orvane_mmd.cli import main

sys.exit(main())
