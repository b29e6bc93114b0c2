#!/usr/bin/env bash
# The bash completion of brakmorctl: verbs after -C DIR, option values,
# directories after --dir.  bash-completion's helpers stand in as stubs.
set -u
_init_completion() {
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
}
_filedir() { COMPREPLY=(FILES "$@"); }
complete() { :; }
source "$1"
offered() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _brakmorctl; echo "${COMPREPLY[*]}"; }
failed=0
expect() {
  if [ "$1" != "$2" ]; then echo "FAIL: '$3' offers '$1', not '$2'"; failed=1; fi
}
expect "$(offered brakmorctl -C /tmp st)" "status stop" "brakmorctl -C /tmp st"
expect "$(offered brakmorctl --dir /tmp ro)" "rows" "brakmorctl --dir /tmp ro"
expect "$(offered brakmorctl -C '')" "FILES -d" "brakmorctl -C"
expect "$(offered brakmorctl rows --table '')" "rcv rvs" "brakmorctl rows --table"
expect "$(offered brakmorctl -C /tmp delete --table r)" "rcv rvs" "brakmorctl -C /tmp delete --table r"
expect "$(offered brakmorctl help qu)" "quarantine" "brakmorctl help qu"
expect "$(offered brakmorctl check --ver)" "--verbose --version" "brakmorctl check --ver"
expect "$(offered brakmorctl stop --timeout '')" "" "brakmorctl stop --timeout"
[ $failed -eq 0 ] && echo "completion: every case offers what it should"
exit $failed
