#!/bin/sh
# pomra-demo --help (and -h) where there is no display: the help on stdout,
# status 0, no window opened. Usage: help-without-display.sh <pomra-demo>
set -u
program=$1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
for option in --help -h; do
  out=$("$program" "$option" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || { echo "pomra-demo $option ended with status $status: $out"; exit 1; }
  case $out in
    "Uso: pomra-demo"*) ;;
    *) echo "pomra-demo $option printed no help: $out"; exit 1 ;;
  esac
done
echo "ok: pomra-demo --help and -h without a display"
