#!/bin/sh
# Compiler/linker launcher that measures build cost: runs the command and
# appends "user-seconds system-seconds output-file" to $QUIB_TIME_LOG.
#   cmake -S . -B b -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/time-cmd.sh \
#         -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/time-cmd.sh
#   QUIB_TIME_LOG=$PWD/times.log cmake --build b
#   awk '{u+=$1; s+=$2} END {print NR, u+s}' times.log
log="${QUIB_TIME_LOG:-/dev/null}"
out=""
prev=""
for arg in "$@"; do
    [ "$prev" = "-o" ] && out="$arg"
    prev="$arg"
done
exec /usr/bin/time -a -o "$log" -f "%U %S $out" "$@"
