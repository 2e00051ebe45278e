"""util.config: the host application's configuration.

``orvane.helpers.helper`` imports ``config`` from here when it loads and
calls ``config.get("dravix", "host")`` at every fetch.  The settings are
read from the INI file named by ORVANE_MMD_CONFIG, by default the file
dravix.ini beside this package; a missing file, section or key raises
``orvane_mmd.config.ConfigError`` naming all three.
"""

import os

from orvane_mmd.config import IniConfig

CONFIG_FILE = os.environ.get("ORVANE_MMD_CONFIG") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dravix.ini"
)

config = IniConfig(CONFIG_FILE)
