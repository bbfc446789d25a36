"""python3 -m tarvo run DECK ... | plot DIR: see tarvo.cli."""
import sys

from .cli import main

sys.exit(main())
