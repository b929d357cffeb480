"""Sphinx configuration: the user guide in Markdown (MyST), the API
reference from the docstrings (numpydoc, through napoleon), and every
``pycon`` example run by ``python -m sphinx -b doctest``."""

import doctest
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))
# autodoc would read the compiled modules' type stubs in their place; the
# docstrings are in the modules themselves.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

from last_place import SETUP  # noqa: E402

project = "quorlin"
author = "the quorlin developers"
copyright = "2026, the quorlin developers"
try:
    from importlib.metadata import version as _version

    release = _version("quorlin")
except Exception:  # documenting a build tree
    release = "unknown"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "pycon_doctest",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
myst_heading_anchors = 3
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
doctest_default_flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
doctest_global_setup = SETUP
# The ufuncs' own docstrings are NumPy's; their pages say what they compute.
autodoc_default_options = {"members": True}
html_theme = "alabaster"
html_title = f"quorlin {release}"
