#!/usr/bin/env bash
# The installed vesk, as a user gets it: from `cmake --install` or from the Debian
# package, each in a throw-away root. Checks that the programs run from there (the
# package's against vesk-sim), and that the completion scripts and manual pages lie
# where the shells and man look and work when found there.
#
#   package_test.sh deb BUILD_DIR          build the package into BUILD_DIR/package
#   package_test.sh unpacked BUILD_DIR V   unpack it and check it (V: the version)
#   package_test.sh lintian BUILD_DIR      no lintian error
#   package_test.sh install BUILD_DIR V    cmake --install --prefix, and check that
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
version=${3:-}
out=$build/package

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

the_deb() {
  local debs=("$out"/vesk_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one package in $out, found: ${debs[*]}"
  echo "${debs[0]}"
}

case $mode in
  deb)
    rm -rf "$out"
    cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$build/package.log" 2>&1 ||
      { cat "$build/package.log"; fail "cpack"; }
    the_deb >/dev/null
    exit 0
    ;;
  lintian)
    deb=$(the_deb)
    # lintian says why on standard output; it exits non-zero on any error.
    lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports an error for $deb"
    exit 0
    ;;
esac

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
home=$work/home
mkdir -p "$root" "$home"

# The programs run from where they were installed, with nothing of the build around;
# prefix is set below.
run() { env -i HOME="$home" PATH="$prefix/bin:/usr/bin:/bin" LANG=C.UTF-8 "$@"; }

# A file the shell or man finds must be at the place they look, taken relative to the root.
contains_line() { grep -qxF -- "$2" <<<"$1" || fail "$3 does not look in $2; it looks in: $(tr '\n' ' ' <<<"$1")"; }

case $mode in
  unpacked)
    deb=$(the_deb)
    dpkg-deb -x "$deb" "$root"
    prefix=$root/usr
    zsh_dir=share/zsh/vendor-completions
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), want $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libcurl4 libssl3 libc6 libstdc++6; do
      [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
    done
    # Debian's own search places, as the installed tools report them.
    contains_line "$(pkg-config --variable=completionsdir bash-completion)" /usr/share/bash-completion/completions bash
    contains_line "$(zsh -fc 'print -l $fpath')" /usr/share/zsh/vendor-completions zsh
    contains_line "$(run fish -c 'printf "%s\n" $fish_complete_path')" /usr/share/fish/vendor_completions.d fish
    contains_line "$(manpath -g | tr : '\n')" /usr/share/man man
    grep -q '^Format: ' "$prefix/share/doc/vesk/copyright" || fail "the copyright file is not in Debian's format"
    ;;
  install)
    prefix=$root/usr/local
    zsh_dir=share/zsh/site-functions
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
    # Under /usr/local: bash-completion and fish look in each of XDG_DATA_DIRS (as a
    # desktop session sets it), zsh in its site functions.
    contains_line "$(zsh -fc 'print -l $fpath')" /usr/local/share/zsh/site-functions zsh
    contains_line "$(run XDG_DATA_DIRS=/usr/local/share:/usr/share fish -c 'printf "%s\n" $fish_complete_path')" \
      /usr/local/share/fish/vendor_completions.d fish
    contains_line "$(manpath -g | tr : '\n')" /usr/local/share/man man
    cmp -s "$prefix/share/doc/vesk/copyright" "$(dirname "$0")/../../LICENSE" || fail "copyright is not the licence"
    ;;
  *) fail "unknown mode $mode" ;;
esac

for f in bin/vesk bin/vesk-sim share/bash-completion/completions/vesk "$zsh_dir/_vesk" \
  share/fish/vendor_completions.d/vesk.fish share/man/man1/vesk.1.gz share/man/man1/vesk-sim.1.gz \
  share/man/man1/vesk-compute-instance-create.1.gz share/doc/vesk/README.md share/doc/vesk/copyright \
  share/doc/vesk/reference/index.md share/doc/vesk/reference/vesk-compute-instance-create.md; do
  [ -f "$prefix/$f" ] && [ ! -L "$prefix/$f" ] || fail "missing $prefix/$f"
done

[ "$(run vesk version --client)" = "$version" ] || fail "vesk version --client: $(run vesk version --client)"

# man finds the pages from PATH alone (.../bin gives .../share/man) and renders them.
found=$(run man -w vesk-compute-instance-create)
[ "$found" = "$prefix/share/man/man1/vesk-compute-instance-create.1.gz" ] || fail "man -w found $found"
run env MANPAGER=cat MANWIDTH=80 man vesk-compute-instance-create | grep -q -- '--flavor string' ||
  fail "man vesk-compute-instance-create does not show --flavor"
run env MANPAGER=cat man vesk-sim | grep -q -- '--ready-file' || fail "man vesk-sim does not show --ready-file"

# bash: bash-completion loads the script by the command's name and it completes.
bash_words=$(run XDG_DATA_DIRS="$prefix/share" bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion vesk || exit 3
  COMP_LINE="vesk comp"; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(vesk comp); COMP_CWORD=1
  $(complete -p vesk | sed -E "s/.* -F ([^ ]+) .*/\1/") vesk comp vesk
  printf "%s\n" "${COMPREPLY[@]}"')
contains_line "$bash_words" compute "bash completion of \"vesk comp\""

# zsh: compinit registers the function for vesk from the file's #compdef line.
zsh_fn=$(run zsh -fc "fpath=($prefix/$zsh_dir \$fpath); autoload -U compinit; compinit -u -D; print -r -- \$_comps[vesk]")
[ "$zsh_fn" = "_vesk" ] || fail "zsh completes vesk with \"$zsh_fn\""

# fish: loads the script for vesk when completing it.
fish_words=$(run fish -c "set -p fish_complete_path $prefix/share/fish/vendor_completions.d; complete -C 'vesk comp'" |
  cut -f1)
contains_line "$fish_words" compute "fish completion of \"vesk comp\""

if [ "$mode" = unpacked ]; then
  # A command that goes over the network: libcurl and OpenSSL are found at run time.
  # Not through run: a function sent to the background is a subshell, and its PID is not
  # the simulator's, which would outlive the kill at the end.
  env -i HOME="$home" PATH="$prefix/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    vesk-sim --state-dir "$work/sim" --settle-ms 0 --ready-file "$work/ready.json" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/ready.json" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$work/ready.json" ] || { cat "$work/sim.log"; fail "vesk-sim did not start"; }
  ready() { jq -r "$1" "$work/ready.json"; }
  images=$(run VESK_API_KEY="$(ready '.keys[0].api_key')" vesk image list -o json --query 'length(@)' \
    --api-url "$(ready .api_url)" --issuer "$(ready .issuer_url)" --cacert "$(ready .ca_file)")
  [ "$images" -gt 0 ] 2>/dev/null || fail "vesk image list against vesk-sim gave \"$images\""
fi
echo "ok: $mode"
