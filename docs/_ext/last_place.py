"""The output checker the examples are run with, in the docs and in the
test suite: numbers may differ from those shown by ULPS float32 units in
the last place (the float functions are the C runtime's, and runtimes
differ in the last bits); nothing else may differ."""

import doctest
import math
import re
import struct

ULPS = 4
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?|\bnan\b|\binf\b", re.I)


def float32_steps(a, b):
    """How many float32 values lie between a and b, each first rounded to float32."""
    def ordered(x):
        (n,) = struct.unpack("<i", struct.pack("<f", x))
        return n if n >= 0 else -(n & 0x7FFFFFFF)
    return abs(ordered(a) - ordered(b))


def numbers_within(want, got, ulps):
    """Equal text around the numbers, and each number within `ulps`."""
    wanted, gotten = NUMBER.findall(want), NUMBER.findall(got)
    if len(wanted) != len(gotten) or " ".join(NUMBER.split(want)).split() != " ".join(NUMBER.split(got)).split():
        return False
    for w, g in zip(wanted, gotten):
        w, g = float(w), float(g)
        if math.isnan(w) or math.isnan(g) or math.isinf(w) or math.isinf(g) or abs(w) > 3e38:
            if not (w == g or math.isnan(w) and math.isnan(g)):
                return False
        elif float32_steps(w, g) > ulps:
            return False
    return True


class LastPlaceChecker(doctest.OutputChecker):
    def check_output(self, want, got, optionflags):
        return super().check_output(want, got, optionflags) or numbers_within(want, got, ULPS)


# What every page's examples may take as imported, as a reader of one page
# of the guide would have done on an earlier one.
SETUP = """\
import numpy as np
import quorlin
import quorlin_numpy as qn
import quorlin_tiles
"""
