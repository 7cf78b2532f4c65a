#!/usr/bin/env bash
# scripts/install-deps against a stand-in apt-get whose first "update" finds
# apt's lock held by another package manager: it waits and goes on while the
# time-out allows, and fails naming the lock when it does not.
set -euo pipefail
SCRIPT=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$WORK/bin"
cat > "$WORK/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "unknown ok not-installed"
STUB
cat > "$WORK/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$APT_CALLS"
if [[ " $* " == *" update "* ]] && [ ! -e "$APT_CALLS.locked-once" ]; then
  touch "$APT_CALLS.locked-once"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
STUB
cat > "$WORK/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
chmod +x "$WORK/bin/"*

# lock seconds | expected exit | update calls | install calls | output has
CASES=(
  "30|0|2|1|waiting"
  "0|1|1|0|Could not get lock"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r seconds want updates installs says <<<"$c"
  export APT_CALLS=$WORK/calls-$seconds
  rm -f "$APT_CALLS" "$APT_CALLS.locked-once"
  set +e
  out=$(PATH="$WORK/bin:$PATH" KESTRA_APT_LOCK_SECONDS=$seconds bash "$SCRIPT" 2>&1)
  code=$?
  set -e
  if [ "$want" = 0 ]; then [ "$code" = 0 ] || fail "lock $seconds s: exit $code: $out"
  else [ "$code" != 0 ] || fail "lock $seconds s: succeeded though the lock stayed held"; fi
  [ "$(grep -c ' update ' "$APT_CALLS" || true)" = "$updates" ] || fail "lock $seconds s: update calls: $(cat "$APT_CALLS")"
  [ "$(grep -c ' install ' "$APT_CALLS" || true)" = "$installs" ] || fail "lock $seconds s: install calls: $(cat "$APT_CALLS")"
  if grep -v -q "DPkg::Lock::Timeout=$seconds" "$APT_CALLS"; then fail "lock $seconds s: apt-get not told to wait: $(cat "$APT_CALLS")"; fi
  grep -q "$says" <<<"$out" || fail "lock $seconds s: output lacks '$says': $out"
  echo "lock $seconds s: ok"
done
