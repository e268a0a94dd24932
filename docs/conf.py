"""Sphinx configuration of Quorel's documentation (``make docs``).

The pages are built with warnings as errors. The gallery scripts in ``examples/`` run during
the HTML build and every code block of the pages runs in the doctest build, so no example can
drift from the package.
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

import quorel  # noqa: E402
from sphinx.errors import ConfigError  # noqa: E402

project = "Quorel"
author = "The Quorel developers"
copyright = "the Quorel developers"
version = release = quorel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinx.ext.intersphinx",
    "myst_parser",  # CHANGELOG.md, included by changelog.rst
    "quorel_docs",
]

# tools/docs-wheel builds against the installed wheel: the package must not come from the checkout.
if os.environ.get("QUOREL_DOCS_REQUIRE_INSTALLED") == "1" and HERE.parent in Path(quorel.__file__).resolve().parents:
    raise ConfigError(f"quorel was imported from the checkout ({quorel.__file__}), not from the installed wheel.")

# Links to NumPy, pandas and matplotlib from the inventories Debian's documentation packages
# install (tools/devenv lists them): the build never fetches anything.
intersphinx_mapping = {
    name: (url, f"/usr/share/doc/{directory}/html/objects.inv")
    for name, url, directory in (
        ("numpy", "https://numpy.org/doc/stable/", "python-numpy"),  # package python-numpy-doc
        ("pandas", "https://pandas.pydata.org/docs/", "python-pandas-doc"),
        ("matplotlib", "https://matplotlib.org/stable/", "python-matplotlib-doc"),
    )
}
missing_inventories = [path for _, path in intersphinx_mapping.values() if not Path(path).is_file()]
if missing_inventories:
    raise ConfigError(
        f"the intersphinx inventories {missing_inventories} are missing: tools/devenv installs them "
        "(python-numpy-doc, python-pandas-doc, python-matplotlib-doc)."
    )
intersphinx_timeout = 1
# Only reStructuredText pages; Markdown is read where a page includes it.
source_suffix = {".rst": "restructuredtext"}

# STL and MSTL need the package's native module quorel._core. Without it the build stops,
# unless QUOREL_DOCS_WITHOUT_STL=1 asks for the rest: then the STL gallery script is left out
# and the pages that show its pictures say so in a warning box.
HAVE_STL = importlib.util.find_spec("quorel._core") is not None
# The gallery scripts that call the STL methods.
quorel_stl_scripts = ["plot_stl_co2", "plot_mstl_hourly", "plot_choosing_methods", "plot_forecast_co2"]
if not HAVE_STL:
    if os.environ.get("QUOREL_DOCS_WITHOUT_STL") != "1":
        raise ConfigError(
            "quorel._core (the STL kernel) is not built, so the STL examples cannot run; build it, or run "
            "make docs DOCS_WITHOUT_STL=1 (QUOREL_DOCS_WITHOUT_STL=1) to build the other pages and mark the STL ones."
        )
    tags.add("without_stl")  # type: ignore[name-defined]  # noqa: F821  (provided by Sphinx)
    print("quorel docs: quorel._core is missing: the STL examples are NOT run (QUOREL_DOCS_WITHOUT_STL=1)")

templates_path: list[str] = []
exclude_patterns = ["_build", "examples", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip"]
if not HAVE_STL:  # pages an earlier build made from the STL scripts
    exclude_patterns += [f"auto_examples/{name}.rst" for name in quorel_stl_scripts]
root_doc = "index"
nitpicky = True
# Types named in numpydoc sections that are words, not objects.
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "optional", "array_like", "array-like", "hashable", "callable", "mapping", "ndarray", "sequence",
        "object", "scalar", "default", "of", "or", "float64", "int64", "complex128", "1-D", "2-D", "(float",
        "float)", "str", "Figure", "Part", "FloatArray", "Hashable", "Series", "DataFrame",
    )
]
# Attributes listed in a class's numpydoc section have no targets of their own.
nitpick_ignore += [("py:attr", "errors")]
nitpick_ignore_regex = [("py:class", r".*\{.*"), ("py:class", r".*\}.*"), ("py:class", r"\"?[a-z_]+\"?,?")]

autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The examples run in an empty directory of their own, not in the checkout: what they read
# comes from the installed package (quorel.datasets).
doctest_global_setup = f"""
import os
import tempfile
import numpy as np
import pandas as pd
import quorel
HAVE_STL = {HAVE_STL!r}
os.chdir(tempfile.mkdtemp(prefix="quorel-doctest-"))
"""

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": "|".join([r"__init__\.py", *([] if HAVE_STL else quorel_stl_scripts)]),
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "abort_on_example_error": True,
    # Every build runs every script: the pictures depend on the package, not only on the scripts.
    "run_stale_examples": True,
    "only_warn_on_example_error": False,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "min_reported_time": 1,
}

html_theme = "pydata_sphinx_theme"
html_title = f"Quorel {release}"
html_static_path: list[str] = []
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"**": ["sidebar-nav-bs"], "index": []}
html_show_sourcelink = False
