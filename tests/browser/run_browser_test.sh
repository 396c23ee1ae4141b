#!/usr/bin/env bash
# Runs the browser test of the demo site: site_test.mjs drives headless
# Chromium through the site that demo.sh serves with lighttpd.
#
#   run_browser_test.sh <source folder> <build folder> <this test's build folder>
#
# Exits 77 (ctest's skip) with the reason when Chromium, Node.js, npm or
# lighttpd is missing. CHROMIUM names the browser to use; else chromium (or
# chromium-browser) is looked up on PATH.
set -euo pipefail
source_dir=$1
build_dir=$2
test_dir=$3

skip() {
  echo "SKIP: $1" >&2
  exit 77
}

chromium=${CHROMIUM:-}
if [[ -z $chromium ]]; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
fi
[[ -n $chromium && -x $chromium ]] ||
  skip "Chromium is not installed (apt-get install chromium, or set CHROMIUM)"
command -v node >/dev/null || skip "Node.js is not installed (apt-get install nodejs)"
command -v npm >/dev/null || skip "npm is not installed (apt-get install npm)"
command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] ||
  skip "lighttpd is not installed (apt-get install lighttpd)"

# The modules are installed from the lock file into the build folder, again
# only when the lock file changed.
cd "$test_dir"
if ! cmp -s package-lock.json node_modules/.trvk-installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.trvk-installed-lock
fi

export CHROMIUM=$chromium
export TRVK_DEMO=$source_dir/demo.sh
export TRVK_BUILD_DIR=$build_dir
export TRVK_SCREENSHOTS=$test_dir/screenshots
exec node --test --test-reporter=spec site_test.mjs
