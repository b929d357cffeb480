"""What users read is true: the README's and the guide's examples, the
docstrings' examples and the command line's examples run as shown, and
every public function has a docstring and a signature.

The float functions are the C runtime's, and runtimes differ in the last
bits: on another runtime a number may differ from the one shown by a few
float32 units in the last place (docs/_ext/last_place.py), and nothing
else may differ.
"""

import doctest
import importlib
import inspect
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("numpy")
pytest.importorskip("pandas")
pytest.importorskip("dask.dataframe")
pytest.importorskip("polars")
pytest.importorskip("pyarrow")
pytest.importorskip("geopandas")

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "docs" / "_ext"))
from last_place import SETUP, LastPlaceChecker  # noqa: E402

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
PUBLIC = ["quorlin_tiles", "quorlin_numpy", "quorlin_polars", "quorlin_dask"]


def run_examples(test):
    runner = doctest.DocTestRunner(checker=LastPlaceChecker(),
                                   optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    return runner, "".join(report)


@pytest.mark.parametrize("want, got, same", [
    ("(2.28515625, 48.806861877441406)", "(2.28515625, 48.80686569213867)", True),   # 1 ulp
    ("111195.0703125", "111195.0859375", True),
    ("111195.0703125", "111195.2", False),                                            # 16 ulps
    ("0     344086.25\n", "0    3.440862e+05\n", True),                                # pandas' other format
    ("array([ True, False])", "array([ True,  True])", False),
    ("(nan, 90.0)", "(1.0, 90.0)", False),
])
def test_last_place_checker(want, got, same):
    assert LastPlaceChecker().check_output(want, got, doctest.NORMALIZE_WHITESPACE) is same


# The guide says this warning comes; it is not news here.
@pytest.mark.filterwarnings("ignore:invalid value encountered in tile:RuntimeWarning")
@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_page_examples(page, capfd):
    blocks = re.findall(r"```pycon\n(.*?)```", page.read_text(), re.S)
    if not blocks:
        pytest.skip("no examples")
    names = {}
    exec(SETUP, names)
    # One session a page, as the documentation's doctests run it.
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), names, page.name, str(page), 0)
    runner, report = run_examples(test)
    capfd.readouterr()  # the failure reports of the refused examples
    assert runner.failures == 0, report


def public_callables():
    for module_name in PUBLIC:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            function = getattr(module, name)
            if callable(function) and not type(function).__name__ == "ufunc":
                yield f"{module_name}.{name}", function
    yield "quorlin_numpy.loops", importlib.import_module("quorlin_numpy").loops
    yield "quorlin_tiles.geojson.shapes", importlib.import_module("quorlin_tiles.geojson").shapes


CALLABLES = dict(public_callables())


@pytest.mark.parametrize("name", CALLABLES)
def test_help_and_signature(name):
    function = CALLABLES[name]
    assert function.__doc__ and len(function.__doc__.strip()) > 40, name
    parameters = inspect.signature(function).parameters
    # The signature names what the docstring describes.
    for parameter in parameters.values():
        if parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            assert parameter.name in function.__doc__, (name, parameter.name)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", [n for n, f in CALLABLES.items() if ">>>" in (f.__doc__ or "")])
def test_docstring_examples(name, capfd):
    function = CALLABLES[name]
    test = doctest.DocTestParser().get_doctest(inspect.cleandoc(function.__doc__), {}, name, None, 0)
    runner, report = run_examples(test)
    capfd.readouterr()
    assert runner.failures == 0, report


def command_examples():
    from quorlin_tiles.__main__ import EXAMPLES

    for command, text in EXAMPLES.items():
        lines = text.splitlines()[1:]
        for k, line in enumerate(lines):
            if line.startswith("  $ ") and "--input" not in line:
                shown = []
                for answer in lines[k + 1:]:
                    if answer.startswith("  $ "):
                        break
                    shown.append(answer[2:])
                yield command, line[4:], "\n".join(shown) + "\n"


@pytest.mark.parametrize("command, line, shown", list(command_examples()))
def test_command_line_examples_run_as_shown(command, line, shown, tmp_path):
    # quorlin-tiles may not be on PATH (a build tree): the same program by -m.
    program = shlex.join([sys.executable, "-m", "quorlin_tiles"])
    result = subprocess.run(line.replace("quorlin-tiles", program), shell=True, capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip("\n") == shown.rstrip("\n")  # head -c cuts the last line
    # And the reference page shows the same example.
    assert line in (ROOT / "docs" / "cli.md").read_text()


def test_command_line_version():
    result = subprocess.run([sys.executable, "-m", "quorlin_tiles", "--version"], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0
    assert re.fullmatch(r"quorlin-tiles (\d+\.\d+\.\d+\S*|unknown)\n", result.stdout)


def test_the_demonstration_runs():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "A latitude of 91 raises PanicException" in result.stdout
