"""The API reference's docstrings: numpydoc's own validation on every public name of
the Python layer, every example in them run as a doctest, and a docstring on every
public attribute of the engine's classes."""
import doctest
import inspect

import pytest

import tarvo

numpydoc_validate = pytest.importorskip("numpydoc.validate")

ENGINE = ("Simulation", "Grid", "Part", "Phys", "Diag", "Las")
DATA = ("nx_limit", "ne_limit", "nxm", "npm", "BOUNDARIES")
DECK_FUNCTIONS = ("load", "read", "check", "parse_setting", "names", "path")
# What the reference holds to: a summary of one sentence, every parameter
# described (capitalized, ending in a period), a Returns section where a value is
# returned, and the quotes where numpydoc wants them.
CHECKS = {"GL02", "GL08", "SS01", "SS02", "SS03", "PR01", "PR02", "PR07", "PR08", "PR09", "RT01"}
# Objects the package makes for the user, whose constructors are not for calling.
MADE_BY_THE_PACKAGE = {"tarvo.History", "tarvo.SpeciesHistory", "tarvo.SpeciesView",
                       "tarvo.Results"}
# The names a newcomer meets first carry an example.
WITH_EXAMPLES = {"tarvo.Plasma", "tarvo.Setup", "tarvo.Species", "tarvo.Beam",
                 "tarvo.Perturbation", "tarvo.Drive", "tarvo.Emission", "tarvo.scan",
                 "tarvo.deck.parse_setting"}


def layer_names():
    names = []
    for n in tarvo.__all__:
        if n in ENGINE or n in DATA:
            continue
        names.append(f"tarvo.{n}")
        obj = getattr(tarvo, n)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            names += [f"tarvo.{n}.{m}" for m, v in vars(obj).items()
                      if not m.startswith("_") and not isinstance(v, property)
                      and (callable(v) or isinstance(v, (classmethod, staticmethod)))]
    return names + [f"tarvo.deck.{f}" for f in DECK_FUNCTIONS]


@pytest.mark.parametrize("name", layer_names())
def test_numpydoc_validation(name):
    errors = []
    for code, message in numpydoc_validate.validate(name)["errors"]:
        if code not in CHECKS:
            continue
        if code == "PR01":
            if name in MADE_BY_THE_PACKAGE:
                continue
            # The layer's private keywords (a leading underscore) are not documented.
            missing = [p for p in message.split("{", 1)[1].rstrip("}").split(", ")
                       if not p.strip("'*").startswith("_")]
            if not missing:
                continue
        errors.append(f"{code} {message}")
    if name in WITH_EXAMPLES and "Examples\n" not in inspect.getdoc(eval_name(name)):
        errors.append("EX01 no Examples section")
    assert not errors, f"{name}: " + "; ".join(errors)


def eval_name(name):
    obj = tarvo
    for part in name.split(".")[1:]:
        obj = getattr(obj, part)
    return obj


def test_every_public_attribute_has_a_docstring():
    undocumented = []
    for n in tarvo.__all__:
        obj = getattr(tarvo, n)
        if not inspect.isclass(obj) or issubclass(obj, BaseException):
            continue
        for m, v in vars(obj).items():
            if m.startswith("_") or not (callable(v) or isinstance(v, property)):
                continue
            # The engine's record fields are named as in C++ and described on the
            # record; its methods each have their own docstring.
            if n in ENGINE and not callable(v):
                continue
            doc = inspect.getdoc(v) or ""
            # pybind11 gives a signature line of its own before the docstring.
            text = doc.split("\n\n", 1)[-1] if doc.startswith(m + "(") else doc
            if not text.strip():
                undocumented.append(f"{n}.{m}")
    assert not undocumented


@pytest.mark.parametrize("module", ["tarvo.description", "tarvo.deck", "tarvo.plasma",
                                    "tarvo.scans"])
def test_docstring_examples_run(module, tmp_path, monkeypatch):
    import importlib

    monkeypatch.chdir(tmp_path)
    mod = importlib.import_module(module)
    names = {n: getattr(tarvo, n) for n in tarvo.__all__}
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tried = 0
    for test in finder.find(mod, module, globs={**vars(mod), **names}):
        runner.run(test)
        tried += len(test.examples)
    result = runner.summarize(verbose=False)
    assert result.failed == 0
    assert tried > 0
