"""The orvane-mmd command, run as the installed console script."""

import sys
from pathlib import Path

from https_platform import TOKEN, clean_env, run

COMMAND = Path(sys.executable).with_name("orvane-mmd")


def orvane_mmd(tmp_path, *args, stdin=None, **env):
    """Runs the command; returns (exit status, stdout, stderr)."""
    assert COMMAND.exists(), "the console script is not installed beside " + sys.executable
    proc = run([str(COMMAND)] + [str(a) for a in args], tmp_path,
               clean_env(ORVANE_MMD_TOKEN=TOKEN, **env), stdin=stdin)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert TOKEN not in out + err
    assert "Traceback" not in err
    return proc.returncode, out, err
