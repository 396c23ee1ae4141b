#!/usr/bin/env bash
# Renders each manual page named on the command line, warnings as errors: a
# page fails on any diagnostic of groff (every warning on, -ww) or of man
# (the way lintian reads it). Exits 77, ctest's skip, without groff.
#
#   check_pages.sh page...
set -u
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed (apt-get install groff-base)" >&2
  exit 77
fi
export LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFSEQ=
status=0
for page in "$@"; do
  out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) && [[ -z $out ]] || {
    printf '%s: groff:\n%s\n' "$page" "$out" >&2
    status=1
  }
  if command -v man >/dev/null; then
    out=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) && [[ -z $out ]] || {
      printf '%s: man:\n%s\n' "$page" "$out" >&2
      status=1
    }
  fi
done
(($# > 0)) || { echo "check_pages.sh: no pages given" >&2; status=2; }
exit $status
