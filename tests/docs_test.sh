#!/usr/bin/env bash
# The documentation site: built with warnings as errors (tools/docs), then opened
# in headless Chromium and its links checked (docs/tests).
# Usage: docs_test.sh SOURCE_DIR BUILD_DIR PYTHON
set -euo pipefail
src=$1
build=$2
python=$3
if ! "$python" -c "import sphinx, numpydoc, sphinx_gallery, myst_nb, pydata_sphinx_theme" 2>/dev/null; then
  echo "skipped: the docs' packages (the extra docs) are not in $python's environment"
  exit 0
fi
TARVO_DOCS_PYTHON=$python "$src/tools/docs" "$build"
TARVO_SITE="$build/docs/html" "$python" -m pytest -q -p no:cacheprovider -rs "$src/docs/tests"
