"""Starts Orca for one private desktop only.

Orca refuses to start while any other Orca of the same user runs anywhere on
the machine (and with --replace kills them all), though each private desktop
has buses of its own that no other Orca can reach. This runs Orca's own
launcher with that machine-wide check taken out, so that test runs side by
side neither refuse nor kill each other.
"""

import runpy
import sys

launcher = runpy.run_path("/usr/bin/orca", run_name="orca_here")
launcher["main"].__globals__["otherOrcas"] = lambda: []
sys.argv = ["orca"] + sys.argv[1:]
sys.exit(launcher["main"]())
