"""python3 -m bench: the benchmark's command line (bench/cli.py)."""

import sys

from .cli import main

sys.exit(main())
