#!/usr/bin/env bash
# Runs scripts/media-netns and checks from outside that, once it has ended,
# none of the processes it started is left: no process whose command line
# names its work folder or one of its network namespaces, and none of the
# namespaces themselves.
#
#   netns_leaves_nothing.sh [--interrupt] SCRIPT ARGS...
#
# The work folder is made under a TMPDIR of this check's own, and the
# namespaces are named zv<tag>... with the tag taken from the script's pid,
# so both are known here. --interrupt: sends TERM to the script once both
# its peers run, as a Ctrl-C would; the run must then end with 130. Status
# 77 (skipped) is passed through.
set -euo pipefail

interrupt=0
if [ "${1:-}" = "--interrupt" ]; then
  interrupt=1
  shift
fi
script=$1
shift

parent=$(mktemp -d)
trap 'rm -rf "$parent"' EXIT

TMPDIR=$parent "$script" "$@" &
pid=$!
tag=$((pid % 100000))
if [ "$interrupt" -eq 1 ]; then
  for _ in $(seq 600); do
    peers=$(pgrep -c -f -- "zarvelin-media-peer .*${parent//./\\.}" || true)
    [ "$peers" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
fi
status=0
wait "$pid" || status=$?
if [ "$status" -eq 77 ]; then
  exit 77
fi

fail=0
mapfile -t left < <(pgrep -a -f -- "${parent//./\\.}|zv${tag}(s|na|nb|a|b)( |$)" || true)
if [ "${#left[@]}" -gt 0 ]; then
  echo "FAILED: processes left by the run:"
  printf '  %s\n' "${left[@]}"
  fail=1
  # Not to leave them to the next test either.
  for l in "${left[@]}"; do
    kill -KILL "${l%% *}" 2>/dev/null || true
  done
else
  echo "ok: no process of the run left"
fi
if ip netns list | grep -q "^zv${tag}[abns]"; then
  echo "FAILED: namespaces left: $(ip netns list | grep "^zv${tag}[abns]" | tr '\n' ' ')"
  fail=1
else
  echo "ok: no namespace of the run left"
fi
expected=0
if [ "$interrupt" -eq 1 ]; then
  expected=130
fi
if [ "$status" -ne "$expected" ]; then
  echo "FAILED: the run ended with $status, not $expected"
  fail=1
fi
exit "$fail"
