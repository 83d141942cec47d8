#!/usr/bin/env bash
# Installs everything the build needs: Debian packages and a Python 3.13 venv.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(cmake ninja-build g++ libeigen3-dev libspdlog-dev libfmt-dev libtinyobjloader-dev
      libsimdjson-dev libtbb-dev libgtest-dev ccache)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

find_python() {
  if python3.13 --version >/dev/null 2>&1; then command -v python3.13; return; fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      [ -x "$p" ] && "$p" --version >/dev/null 2>&1 && { echo "$p"; return; }
    done
  fi
  for p in /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -x "$p" ] && "$p" --version >/dev/null 2>&1 && { echo "$p"; return; }
  done
}

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

PY=""
[ -x .venv/bin/python ] && .venv/bin/python --version 2>/dev/null | grep -q "Python 3.13" || PY=$(find_python || true)
if [ ! -x .venv/bin/python ] && [ -z "$PY" ]; then
  # No usable 3.13 yet: Debian's package, where the release has it.
  missing+=(python3.13 python3.13-venv python3.13-dev)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

if ! .venv/bin/python --version 2>/dev/null | grep -q "Python 3.13"; then
  [ -n "$PY" ] || PY=$(find_python || true)
  [ -n "$PY" ] || { echo "setup: no Python 3.13 found" >&2; exit 1; }
  rm -rf .venv
  "$PY" -m venv .venv
fi
if ! .venv/bin/python -c "import numpy, pybind11, pytest, scikit_build_core" >/dev/null 2>&1; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
fi
