#!/usr/bin/env bash
# package_test.sh BUILD_DIR VERSION
# 1. cmake --install into a temporary prefix: programs, unit and guides there,
#    the unit passes systemd-analyze verify (when present) and its ExecStart
#    line starts the tracker (on loopback).
# 2. cpack makes kestra-server and kestra-player; each is unpacked with
#    dpkg -x into a fresh root, its files checked and every program's
#    --version run from there.
set -euo pipefail
BUILD=$1
VERSION=$2
WORK=$(mktemp -d)
TRACKER_PID=
cleanup() {
  if [ -n "$TRACKER_PID" ]; then kill "$TRACKER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

expect_files() {  # ROOT FILE...
  local root=$1; shift
  for f in "$@"; do
    [ -e "$root/$f" ] || fail "$root lacks $f"
  done
}

expect_version() {  # ROOT/bin PROGRAM...
  local bin=$1; shift
  for p in "$@"; do
    [ -x "$bin/$p" ] || fail "$bin/$p is not executable"
    local got
    got=$("$bin/$p" --version) || fail "$bin/$p --version failed"
    [ "$got" = "$p $VERSION" ] || fail "$bin/$p --version printed '$got'"
  done
}

SERVER_PROGRAMS=(kestra-release kestra-pack kestra-seed kestra-tracker)
PLAYER_PROGRAMS=(kestra kestra-downloader)
GUIDES=(publishing-a-release.md serving-a-release.md running-the-tracker.md files-and-formats.md troubleshooting.md)

# --- 1. cmake --install ------------------------------------------------------
PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "cmake --install"; }
expect_version "$PREFIX/bin" "${SERVER_PROGRAMS[@]}" "${PLAYER_PROGRAMS[@]}"
UNIT=$PREFIX/lib/systemd/system/kestra-tracker.service
expect_files "$PREFIX" lib/systemd/system/kestra-tracker.service bin/libp2plog.so \
  share/doc/kestra-server/kestra-tracker.default
for g in "${GUIDES[@]}"; do expect_files "$PREFIX" "share/doc/kestra-server/$g"; done
grep -qx "ExecStart=$PREFIX/bin/kestra-tracker .*" "$UNIT" || fail "the unit does not start $PREFIX/bin/kestra-tracker"
for key in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes; do
  grep -qx "$key" "$UNIT" || fail "the unit lacks $key"
done

if command -v systemd-analyze >/dev/null; then
  # verify exits 0 on a misspelt key and only warns: any complaint fails,
  # but for targets the host may lack.
  systemd-analyze verify "$UNIT" >"$WORK/verify.log" 2>&1 || echo "systemd-analyze verify failed" >>"$WORK/verify.log"
  if grep -v "network-online.target\|multi-user.target" "$WORK/verify.log" | grep -q .; then
    cat "$WORK/verify.log" >&2
    fail "systemd-analyze verify"
  fi
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze not installed: unit not verified"
fi

# The ExecStart line as systemd would expand it, bound to loopback.
EXEC=$(sed -n 's/^ExecStart=//p' "$UNIT")
EXEC=${EXEC//\$\{KESTRA_TRACKER_BIND\}/127.0.0.1}
EXEC=${EXEC//\$\{KESTRA_TRACKER_PORT\}/0}
EXEC=${EXEC//\$\{KESTRA_TRACKER_IDLE_SECONDS\}/60}
EXEC=${EXEC//\$\{KESTRA_TRACKER_MEMBERS_PER_ADDRESS\}/64}
EXEC=${EXEC//\$KESTRA_TRACKER_OPTIONS/--metrics 127.0.0.1:0}
case "$EXEC" in *'$'*) fail "ExecStart uses a setting the unit does not define: $EXEC";; esac
read -r -a EXEC_ARGV <<<"$EXEC"
"${EXEC_ARGV[@]}" >"$WORK/tracker.out" 2>&1 &
TRACKER_PID=$!
for _ in $(seq 50); do
  grep -q "^listening on 127.0.0.1:" "$WORK/tracker.out" && break
  sleep 0.1
done
grep -q "^listening on 127.0.0.1:" "$WORK/tracker.out" || { cat "$WORK/tracker.out" >&2; fail "the unit's ExecStart did not start the tracker"; }
# The extra options of the default file reach the tracker: its health answer.
METRICS_PORT=$(sed -n 's/^metrics on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/tracker.out")
[ -n "$METRICS_PORT" ] || { cat "$WORK/tracker.out" >&2; fail "KESTRA_TRACKER_OPTIONS did not reach the tracker"; }
exec 3<>"/dev/tcp/127.0.0.1/$METRICS_PORT"
printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
HEALTH=$(cat <&3); exec 3<&-
case "$HEALTH" in "HTTP/1.1 200 "*ok) ;; *) fail "the tracker's health answer: $HEALTH";; esac
# systemctl stop sends SIGTERM: the tracker ends cleanly.
kill -TERM "$TRACKER_PID"; STATUS=0; wait "$TRACKER_PID" || STATUS=$?; TRACKER_PID=
[ "$STATUS" = 0 ] || fail "the tracker exited $STATUS on SIGTERM"

# --- 2. Debian packages -------------------------------------------------------
command -v dpkg-deb >/dev/null || fail "dpkg-deb missing (scripts/install-deps installs dpkg-dev)"
(cd "$BUILD" && cpack -B "$WORK/debs" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }

check_package() {  # NAME PROGRAM...
  local name=$1; shift
  local deb
  deb=$(ls "$WORK"/debs/"${name}"_"${VERSION}"_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || { ls "$WORK/debs" >&2; fail "no $name package"; }
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is not $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "$deb has not version $VERSION"
  local root=$WORK/root-$name
  dpkg -x "$deb" "$root"
  expect_version "$root/usr/bin" "$@"
  # Nothing of the other side slipped in.
  local other
  for other in "${SERVER_PROGRAMS[@]}" "${PLAYER_PROGRAMS[@]}"; do
    if [ -e "$root/usr/bin/$other" ] && ! printf '%s\n' "$@" | grep -qx "$other"; then
      fail "$name carries $other"
    fi
  done
  echo "$name: $(dpkg-deb -f "$deb" Depends)"
}

check_package kestra-server "${SERVER_PROGRAMS[@]}"
SERVER_ROOT=$WORK/root-kestra-server
expect_files "$SERVER_ROOT" usr/lib/systemd/system/kestra-tracker.service
for g in "${GUIDES[@]}"; do expect_files "$SERVER_ROOT" "usr/share/doc/kestra-server/$g"; done
grep -qx "ExecStart=/usr/bin/kestra-tracker .*" "$SERVER_ROOT/usr/lib/systemd/system/kestra-tracker.service" \
  || fail "the packaged unit does not start /usr/bin/kestra-tracker"

# The release tools apply packages without the updater's window: the server
# package needs none of the window's libraries; the player's updater does.
depends_of() { dpkg-deb -f "$(ls "$WORK"/debs/"$1"_"${VERSION}"_*.deb | head -n1)" Depends; }
WINDOW_LIBRARIES='libfltk|libx11|libxft|libfontconfig'
if depends_of kestra-server | grep -Eiq "$WINDOW_LIBRARIES"; then
  fail "kestra-server depends on the window's libraries: $(depends_of kestra-server)"
fi
depends_of kestra-player | grep -Eiq libfltk || fail "kestra-player lacks the window's library: $(depends_of kestra-player)"

check_package kestra-player "${PLAYER_PROGRAMS[@]}"
expect_files "$WORK/root-kestra-player" usr/bin/libp2plog.so
echo "packages ok"
