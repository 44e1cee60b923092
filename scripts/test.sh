#!/usr/bin/env bash
# Set up a virtual environment with the library (test build), its extras and the
# stand-in packages, then run the whole test suite. Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv=${VT_VENV:-.venv}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py="$venv/bin/python"
"$py" -m pip install -q --upgrade pip
"$py" -m pip install -q ./standins/vindra_core ./standins/vindra_inference
# The test build adds the internal vindra_tools._testing module.
VT_BUILD_TESTING=ON "$py" -m pip install -q --force-reinstall ".[all,test]"
# The build requirements as well, so that the development commands (an incremental
# CMake build, scripts/sanitize.sh) work in this venv.
bash scripts/dev-build-deps.sh "$py"
exec "$py" -m pytest -q "$@"
