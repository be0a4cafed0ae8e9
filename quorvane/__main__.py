"""`python -m quorvane`: the command line (quorvane/cli.py)."""

import sys

from quorvane.cli import main

sys.exit(main())
