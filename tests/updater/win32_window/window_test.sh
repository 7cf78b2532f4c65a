#!/usr/bin/env bash
# The updater's dialog in the Windows window, under Wine on an X display:
# window_check.exe shows it over an installation with a background and a
# cancel picture and drives it as an update does; this script finds the
# window by its title, captures it, presses the cancel button and answers the
# confirmation and then the error message with the keyboard, and checks what
# the window's controls showed (the program's report) and how it ended.
#
#   window_test.sh WINE WINDOW_CHECK_EXE MAKE_BUTTON_BITMAP_EXE OUT_DIR
#
# The display is $DISPLAY when set, else a private Xvfb when installed;
# without either (or without xdotool and ImageMagick) the test is skipped.
# The captures stay in OUT_DIR: main-dialog.png, cancel-question.png,
# error-message.png.
set -euo pipefail
WINE=$1
CHECK_EXE=$2
BUTTON_EXE=$3
OUT=$4
SKIP=77
WAIT_SECONDS=60

for tool in xdotool import convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "window test skipped: $tool is not installed"
    exit $SKIP
  fi
done

rm -rf "$OUT"
mkdir -p "$OUT/install"
XVFB_PID=""
WINE_PID=""
cleanup() {
  if [ -n "$WINE_PID" ]; then kill "$WINE_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "window test skipped: no DISPLAY and no Xvfb"
    exit $SKIP
  fi
  exec 5<> <(:)
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
  XVFB_PID=$!
  read -r -t 20 number <&5 || { echo "FAIL: Xvfb did not start"; cat "$OUT/xvfb.log"; exit 1; }
  exec 5<&-
  export DISPLAY=":$number"
fi
# The Chinese texts need a Chinese locale in Wine (fonts come from
# fontconfig), and this script compares UTF-8 texts: it runs in zh_CN.UTF-8
# whatever locale it was started in (the whole suite may run under
# zh_CN.GBK). The window takes its texts through code page 936 either way.
unset LC_ALL
export LANG=zh_CN.UTF-8
export WINEDEBUG=${WINEDEBUG:--all}

winpath() { echo "Z:$1"; }

# The installation's pictures: the cancel button from the program's own
# tool, a background with a gradient (so that the capture shows it).
"$WINE" "$BUTTON_EXE" "$(winpath "$OUT/install/btn.bmp")" >/dev/null
convert -size 600x532 gradient:'#cfe2f3-#fff2cc' -type TrueColor BMP3:"$OUT/install/bk.bmp"

REPORT="$OUT/report.txt"
: >"$REPORT"
"$WINE" "$CHECK_EXE" "$(winpath "$OUT/install/")" "$(winpath "$REPORT")" >"$OUT/program.log" 2>&1 &
WINE_PID=$!

# Waits until the report has the line or the program ended.
wait_for_line() {
  local line=$1 deadline=$((SECONDS + WAIT_SECONDS))
  while ! grep -qx "$line" "$REPORT"; do
    if ! kill -0 "$WINE_PID" 2>/dev/null; then
      echo "FAIL: window_check ended before \"$line\""; cat "$REPORT" "$OUT/program.log"; exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "FAIL: no \"$line\" after $WAIT_SECONDS s"; cat "$REPORT"; exit 1
    fi
    sleep 0.2
  done
}

# The X window of a visible top-level window with this exact title. Wine
# writes the title in UTF-8 only to _NET_WM_NAME, which getwindowname reads
# (search --name matches the Latin-1 WM_NAME, where Chinese is "?").
find_window() {
  local title=$1 deadline=$((SECONDS + WAIT_SECONDS)) id
  while :; do
    for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null || true); do
      if [ "$(xdotool getwindowname "$id" 2>/dev/null || true)" = "$title" ]; then
        echo "$id"
        return 0
      fi
    done
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.2
  done
}

failures=0
expect() {  # key value
  local got
  got=$(grep -m1 "^$1=" "$REPORT" | cut -d= -f2- || true)
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1 is \"$got\", expected \"$2\""
    failures=$((failures + 1))
  fi
}

capture() {  # window file: the window's picture, checked to hold a drawing
  import -window "$1" "$2"
  local colours
  colours=$(convert "$2" -format %k info:)
  echo "captured $2 ($colours colours)"
  if [ "$colours" -lt "$3" ]; then
    echo "FAIL: $2 has only $colours colours"
    failures=$((failures + 1))
  fi
}

wait_for_line ready
main=$(find_window "《Vandor》更新") || { echo "FAIL: no window titled 《Vandor》更新"; exit 1; }
# The background gradient alone brings more than a hundred colours.
capture "$main" "$OUT/main-dialog.png" 100
size=$(convert "$OUT/main-dialog.png" -format %wx%h info:)
expect window "$size"

expect title "《Vandor》更新"
expect 1002 "patch1.0.6.tq"
expect 1003 "1000000 byte"
expect 1005 "500000"
expect 1004 "下: 12.50kB/s    上: 3.25kB/s    剩余时间: 00:01:20 (50.00%)"
expect 1006 "更新进度"
expect 1000 "50"
expect 1001 "0"
expect 1012 "官方主页"
expect cancel_visible 1
# The link is sized to its text, smaller than its box in the template.
read -r link_w link_h < <(grep -m1 "^link_size=" "$REPORT" | cut -d= -f2-)
read -r box_w box_h < <(grep -m1 "^link_box=" "$REPORT" | cut -d= -f2-)
if ! [ "${link_w:-0}" -gt 0 ] || ! [ "$link_w" -lt "$box_w" ] || ! [ "$link_h" -lt "$box_h" ]; then
  echo "FAIL: the link is ${link_w}x${link_h}, its template box ${box_w}x${box_h}"
  failures=$((failures + 1))
fi
notice=$(grep -m1 "^1020=" "$REPORT" | cut -d= -f2- || true)
case "$notice" in
  # The box keeps the notice's line breaks (the report writes them as \n).
  '亲爱的玩家：\n本周四 08:00-10:00 停机维护。\n维护期间无法登录游戏。\nVandor运营团队') ;;
  *) echo "FAIL: the notice box shows \"$notice\""; failures=$((failures + 1)) ;;
esac
if grep -q "^error=" "$REPORT"; then grep "^error=" "$REPORT"; failures=$((failures + 1)); fi

# A link opens its page when clicked (the first move onto it makes it the
# mouse's owner, as a link does while the mouse is over it).
read -r home_x home_y < <(grep -m1 "^home_link_at=" "$REPORT" | cut -d= -f2-)
xdotool mousemove "$home_x" "$home_y" click 1

# The wheel over the notice box has the dialog draw the background behind
# it again: the box's input sets the dialog's timer 2, which fires once and
# is killed.
if grep -q "^notice_timer" "$REPORT"; then echo "FAIL: timer 2 ran before any input"; failures=$((failures + 1)); fi
read -r notice_x notice_y < <(grep -m1 "^notice_at=" "$REPORT" | cut -d= -f2-)
xdotool mousemove "$notice_x" "$notice_y" click 1 click 5
wait_for_line notice_timer_set
wait_for_line notice_timer_killed

# Cancel: the confirmation (Yes is its first button, taken by Enter) ends
# the dialog.
read -r cancel_x cancel_y < <(grep -m1 "^cancel_at=" "$REPORT" | cut -d= -f2-)
xdotool mousemove "$cancel_x" "$cancel_y" click 1
question=$(find_window "取消确认") || { echo "FAIL: the cancel button asked nothing"; exit 1; }
capture "$question" "$OUT/cancel-question.png" 2
xdotool windowfocus "$question" 2>/dev/null || true
xdotool key Return
wait_for_line ended
expect result 1
expect worker_abandoned 1
expect quit_requests 1
expect opened_in_dialog "http://127.0.0.1/"

# The failed package's message; OK (Enter) opens the help page.
error_box=$(find_window "Vandor更新失败") || { echo "FAIL: no error message"; exit 1; }
capture "$error_box" "$OUT/error-message.png" 2
xdotool windowfocus "$error_box" 2>/dev/null || true
xdotool key Return
wait_for_line done
help=$(grep -m1 "^opened_at_end=" "$REPORT" | cut -d= -f2- || true)
case "$help" in
  "http://127.0.0.1/|"*"/res/guide/paper/8036.html") ;;
  *) echo "FAIL: OK in the error message opened \"$help\""; failures=$((failures + 1)) ;;
esac

status=0
wait "$WINE_PID" || status=$?
WINE_PID=""
if [ "$status" -ne 0 ]; then echo "FAIL: window_check ended with $status"; failures=$((failures + 1)); fi

if [ "$failures" -ne 0 ]; then
  echo "--- report"; cat "$REPORT"
  exit 1
fi
echo "window test passed; captures in $OUT"
