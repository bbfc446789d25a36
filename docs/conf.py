"""The documentation site: the user guide, the API reference from the docstrings
(numpydoc), the gallery built from examples/ (sphinx-gallery) and the tutorials as
notebooks executed during the build (myst-nb). Built by tools/docs (make docs) from
a copy of docs/ in the build tree, so that nothing is written into the checkout."""
import os
import pathlib
import sys

import tarvo
from tarvo.description import reference

# The checkout: tools/docs names it, since this file runs from the build tree's copy.
ROOT = pathlib.Path(os.environ.get("TARVO_ROOT", pathlib.Path(__file__).resolve().parents[1]))
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "examples"))

project = "tarvo"
author = "The tarvo developers"
copyright = "2026, the tarvo developers"
release = version = tarvo.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_nb",
]

# sphinx-gallery writes a notebook of each example beside its page: a download, not
# a page of its own.
exclude_patterns = ["tests", "jupyter_execute", "**.ipynb_checkpoints", "examples/*.ipynb",
                    "sg_execution_times.rst"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}

# Cross-references that do not resolve are warnings, and warnings fail the build.
nitpicky = True
# `name` in a docstring links to the object where there is one, without a warning
# where there is none (a parameter, a key).
default_role = "autolink"
nitpick_ignore_regex = [
    # Types named in prose in the docstrings rather than objects of the reference.
    ("py:class", r"(array|array-like|arrays|callable|optional|path-like|sequence|mapping|"
                 r"iterable|function|ndarray|str or path-like|int or None|float or None|"
                 r"default .*|of .*|tuple of .*|list of .*|dict of .*|numpy\..*|"
                 r"dask\..*|distributed\..*|openpmd_api\..*)"),
    ("py:obj", r"(tarvo\._core\..*)"),
    # `name` of a parameter, a key or an attribute: set in italics where it names no
    # object of the reference.
    ("py:obj", r"[a-z_][a-z_0-9.]*"),
    ("py:class", r"pybind11_builtins\..*"),
]

# The engine's module is a compiled extension: its signatures come from pybind11.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": False}
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()

intersphinx_mapping = {}

myst_enable_extensions = ["dollarmath", "colon_fence"]
myst_heading_anchors = 4
# The tutorial runs at a size of seconds; every build executes it afresh.
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True

# Quotes as written: the keys' values are quoted as Python and TOML quote them.
smartquotes = False

html_theme = "pydata_sphinx_theme"
html_title = f"tarvo {version}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_static_path = []
html_show_sourcelink = False

# The gallery: every example is a page, its lesson from its docstring and
# comments, its pictures those of its full-size run (docs/gallery, written by the
# example itself), so that no example runs during the build.
sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "examples",
    "filename_pattern": r"^$",  # none is executed
    "ignore_pattern": r"(common|__init__|conftest|test_.*)\.py",
    "plot_gallery": "False",
    "download_all_examples": False,
    "within_subsection_order": "FileNameSortKey",
    "default_thumb_file": str(HERE / "gallery" / "two_stream_phase.png"),
    "show_signature": False,
    "remove_config_comments": True,
}


def write_key_reference(app):
    """The deck-key reference, written from the one description of a run at every
    build, so that the page cannot drift from the code."""
    page = pathlib.Path(app.srcdir) / "guide" / "keys.md"
    text = ("# Deck keys\n\n"
            "Every key of a deck, of `tarvo.Setup` and of `tarvo.Plasma(...)`, with its "
            "default and its meaning, written from the description itself at every build "
            "(`tarvo.description.reference()`). Tables (`[[species]]`, `[[beams]]`, "
            "`[[perturbation]]`, `[[drive]]`, `[species.emission]`) have the keys "
            "listed under their names.\n\n" + reference())
    if not page.exists() or page.read_text() != text:
        page.write_text(text)


def write_cli_reference(app):
    """The command line's page, its usage from the parsers themselves."""
    from tarvo import cli

    parser = cli._run_parser("tarvo-run")
    parser.epilog = "The keys of a deck (and of --set): the page Deck keys."
    os.environ["COLUMNS"] = "90"  # argparse wraps to the terminal's width
    run_help = parser.format_help()
    text = ("# The command line\n\n"
            "`tarvo-run DECK` (the same as `python3 -m tarvo run DECK`) runs a deck; "
            "`python3 -m tarvo plot DIR` draws a finished run into `DIR/run.png`; "
            "`python3 -m tarvo decks` names the decks that ship with the package. Decks "
            "and their keys: {doc}`decks`, {doc}`keys`.\n\n"
            "## `tarvo-run`\n\n```text\n" + run_help + "```\n\n"
            "## Exit status\n\n"
            "| status | meaning |\n|---|---|\n"
            "| 0 | the run finished, its files and `DIR/run.npz` whole |\n"
            "| 1 | a file, the disk or standard output failed (one line says which) |\n"
            "| 2 | a bad deck, key, value or option: nothing was run |\n"
            "| 128 + N | stopped by signal N (SIGINT, SIGTERM, SIGHUP) at a step boundary, "
            "its files whole |\n")
    page = pathlib.Path(app.srcdir) / "guide" / "cli.md"
    if not page.exists() or page.read_text() != text:
        page.write_text(text)


def setup(app):
    app.connect("builder-inited", write_key_reference)
    app.connect("builder-inited", write_cli_reference)
