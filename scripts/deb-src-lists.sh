#!/usr/bin/env bash
# Writes deb-src twins of this machine's apt sources into DIR, so that apt can fetch a source
# package from the very archives (mirror, proxy, snapshot) the machine already installs from,
# without a change to /etc/apt:
#   bash scripts/deb-src-lists.sh DIR
# DIR/sources.list gets the one-line entries, DIR/sources.list.d/ the deb822 stanzas; use them
# with -o Dir::Etc::SourceList=DIR/sources.list -o Dir::Etc::SourceParts=DIR/sources.list.d.
# Where the sources are is asked of apt-config, so APT_CONFIG can point it elsewhere.
set -euo pipefail

# One-line entries: "deb [options] URI SUITE COMPONENT..." becomes the same with deb-src.
one_line_src() { # file
  sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$1"
}

# deb822 stanzas: every enabled stanza whose Types has deb is kept with Types: deb-src, every
# other field as it is (a Signed-By may hold a whole key on continuation lines).
deb822_src() { # file
  awk '
    function flush() {
      if (n > 0 && has_deb && !disabled) {
        if (printed) print ""
        for (i = 1; i <= n; i++) print (i == types_line ? "Types: deb-src" : lines[i])
        printed = 1
      }
      n = 0; has_deb = 0; disabled = 0; types_line = 0
    }
    /^#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    {
      lines[++n] = $0
      if (match($0, /^[A-Za-z-]+:/)) {
        field = tolower(substr($0, 1, RLENGTH - 1))
        value = " " substr($0, RLENGTH + 1) " "
        if (field == "types") { types_line = n; has_deb = value ~ /[[:space:]]deb[[:space:]]/ }
        if (field == "enabled") disabled = tolower(value) ~ /[[:space:]](no|false|0)[[:space:]]/
      }
    }
    END { flush() }
  ' "$1"
}

write_lists() { # dir
  local dir=$1 list parts f
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  mkdir -p "$dir/sources.list.d"
  : >"$dir/sources.list"
  if [ -f "$list" ]; then one_line_src "$list" >>"$dir/sources.list"; fi
  for f in "${parts%/}"/*.list; do
    if [ -f "$f" ]; then one_line_src "$f" >>"$dir/sources.list"; fi
  done
  for f in "${parts%/}"/*.sources; do
    if [ -f "$f" ]; then deb822_src "$f" >"$dir/sources.list.d/$(basename "$f")"; fi
  done
  # An apt with nothing to read would fetch nothing and say little about why.
  if ! grep -qs '^deb-src\|^Types: deb-src' "$dir/sources.list" "$dir"/sources.list.d/*.sources; then
    echo "deb-src-lists: no deb entry in $list or $parts to take the archives from" >&2
    return 1
  fi
}

[ $# -eq 1 ] || { echo "usage: deb-src-lists.sh DIR" >&2; exit 2; }
write_lists "$1"
