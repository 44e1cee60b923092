#!/usr/bin/env bash
# Install the extension's build requirements (those of pyproject.toml's [build-system],
# and ninja) into the Python given as $1, unless they are there already: a CMake build
# outside pip's isolated build environment finds nanobind through that Python.
set -euo pipefail
py=$1
cd "$(dirname "$0")/.."
if ! "$py" -c 'import nanobind, scikit_build_core, ninja' 2>/dev/null; then
  mapfile -t requires < <("$py" -c 'import tomllib
for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]:
    print(r)')
  "$py" -m pip install -q "${requires[@]}" ninja
fi
