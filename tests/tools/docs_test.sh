#!/bin/bash
# What an install gives a user beside the tools: man corvane-key, man
# corvane-softkey and man 5 keyinf.conf, and bash completion of both tools;
# and that the build's check of the pages against --help catches drift.
set -u
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
man=$prefix/share/man
completions=$prefix/share/bash-completion/completions
pages=("1 corvane-key:enrol" "5 keyinf.conf:root_key")
# corvane-softkey's page and completion go with the software key: without it
# they are not installed, and are checked as the build made them.
if grep -qx 'CORVANE_INSTALL_SOFTKEY:BOOL=ON' "$build/CMakeCache.txt"; then
  pages+=("1 corvane-softkey:remove-container")
  softkey_docs=$prefix/share
else
  [ ! -e "$man/man1/corvane-softkey.1" ] && [ ! -e "$completions/corvane-softkey" ] ||
    fail "corvane-softkey's page or completion installed without the software key"
  softkey_docs=$build/share
fi
MANWIDTH=100 man -l "$softkey_docs/man/man1/corvane-softkey.1" 2>"$work/err" | grep -q -- remove-container ||
  fail "corvane-softkey(1) lacks remove-container: $(cat "$work/err")"
for page in "${pages[@]}"; do
  read -r section rest <<<"$page"
  name=${rest%%:*} word=${rest#*:}
  [ -f "$man/man$section/$name.$section" ] || fail "$name($section) not installed"
  MANWIDTH=100 man -M "$man" "$section" "$name" >"$work/page" 2>"$work/err" || fail "man $section $name: $(cat "$work/err")"
  grep -q "^NAME" "$work/page" && grep -q -- "$word" "$work/page" || fail "man $section $name lacks $word"
  grep -q "ENVIRONMENT" "$work/page" || fail "man $section $name lacks ENVIRONMENT"
done

# Completion as bash runs it: the words so far, the reply.
export PATH=$build/bin:$PATH CORVANE_SOFTKEY_DIR=$work/store
corvane-softkey init --serial DOC-KEY-1 --device-key rsa1024 >/dev/null || fail "init"
completion_of() {
  if [ "$1" = corvane-softkey ]; then echo "$softkey_docs/bash-completion/completions/$1"
  else echo "$completions/$1"; fi
}
complete_words() {
  local tool=$1
  shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$(completion_of "$tool")" "$tool" "$@"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@" | sort | xargs)
  [ "$got" = "$want" ] || fail "completing $*: got \"$got\", want \"$want\""
}
expect "enrol" corvane-key en
expect "rsa1024 rsa2048 sm2" corvane-key enrol --key ""
expect "DOC-KEY-1" corvane-key enrol --serial ""
expect "--cert --help --inform --json --serial --subject" corvane-key check-cert --
expect "remove remove-container" corvane-softkey remove
expect "remove remove-container" corvane-softkey --store "$work/store" remove
expect "DOC-KEY-1" corvane-softkey show ""
expect "DER PEM" corvane-softkey ca --outform ""

# A page that drifted from --help is caught, each difference named.
python3 - "$source/tools/doc/corvane-key.json" "$work/drifted.json" <<'PY'
import json, sys
src = json.load(open(sys.argv[1]))
enrol = next(c for c in src["commands"] if c["name"] == "enrol")
enrol["options"] = [o for o in enrol["options"] if o["name"] != "--outform"]
enrol["options"].append({"name": "--gone", "help": "no such option"})
json.dump(src, open(sys.argv[2], "w"))
PY
if python3 "$source/tools/doc/docs.py" check "$work/drifted.json" "$build/bin/corvane-key" 2>"$work/err"; then
  fail "a drifted page passed the check"
fi
grep -q -- "enrol: --outform is in --help but not documented" "$work/err" || fail "missing option not named: $(cat "$work/err")"
grep -q -- "enrol: --gone is documented but not in --help" "$work/err" || fail "stale option not named: $(cat "$work/err")"
echo OK
