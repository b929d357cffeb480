"""Runs the guide's ``pycon`` code blocks under ``sphinx -b doctest``.

MyST turns a fenced ``pycon`` block into a literal block, which the doctest
builder does not look at; here each becomes a doctest block (rendered the
same). Numbers are compared as the test suite compares them: the float
functions are the C runtime's, so on another runtime a number may differ
from the one shown by a few float32 units in the last place, and nothing
else may differ.
"""

from docutils import nodes
from sphinx.ext import doctest as sphinx_doctest
from sphinx.transforms import SphinxTransform

from last_place import LastPlaceChecker


class PyconBlocks(SphinxTransform):
    default_priority = 400

    def apply(self, **kwargs):
        for block in list(self.document.findall(nodes.literal_block)):
            if block.get("language") == "pycon":
                text = block.astext()
                block.replace_self(nodes.doctest_block(text, text))


class Runner(sphinx_doctest.SphinxDocTestRunner):
    def __init__(self, *args, **kwargs):
        kwargs.setdefault("checker", LastPlaceChecker())
        super().__init__(*args, **kwargs)


def setup(app):
    app.add_transform(PyconBlocks)
    # The builder makes its runners from the module's name at build time.
    sphinx_doctest.SphinxDocTestRunner = Runner
    return {"parallel_read_safe": True}
