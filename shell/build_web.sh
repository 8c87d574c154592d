#!/usr/bin/env bash
# Builds the web interface into the given folder: npm ci when the lock file changed, then Vite.
#   build_web.sh <web source folder> <output folder>
set -euo pipefail
web=$1
out=$2
cd "$web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/vite build --outDir "$out" --emptyOutDir --logLevel warn
