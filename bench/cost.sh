#!/usr/bin/env bash
# Instructions per audio sample, counted by callgrind (repeatable where
# wall-clock figures are not): Amp::process at 1x/2x/4x, simple and full
# supply, low and high drive on the benchmarks' bass line, hard signals at
# 1x and 4x (bench/hard_signals.h: a plucked attack at 1 and 5 V, a 3 kHz
# tone at 1 V, a 7 kHz tone at 5 V, the sweep at 1 and 5 V and noise at 5 V,
# volume 10), and the whole
# plug-in through its .clap with one and with two amplifiers running.
#
#   bench/cost.sh [--against REF] [--seconds S] [--jobs N]
#
# With --against, the same programs measure REF (any git revision) in the same
# run: REF is checked out into a temporary work tree, its amplifier library
# and module are built there, the amplifier program is compiled against them
# and the module program loads REF's .clap. Needs valgrind and a configured
# build/ (tools/setup.sh test makes one).
set -euo pipefail
cd "$(dirname "$0")/.."

against="" seconds=0.625 jobs=2
while [ $# -gt 0 ]; do
    case "$1" in
    --against) against=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: bench/cost.sh [--against REF] [--seconds S] [--jobs N]" >&2; exit 2 ;;
    esac
done
command -v valgrind >/dev/null || { echo "cost.sh: valgrind is not installed" >&2; exit 1; }

cmake --build build -j"$jobs" --target keel_cost_amp keel_cost_module keelhorn_clap >/dev/null
newAmp=build/bench/keel_cost_amp
newClap=$(find build/plugin -name '*.clap' | head -n1)
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -z "$against" ] || git worktree remove --force "$work/tree" 2>/dev/null || true' EXIT

oldAmp="" oldClap=""
if [ -n "$against" ]; then
    git worktree add --detach "$work/tree" "$against" >/dev/null 2>&1
    cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_TESTS=OFF -DKEEL_BENCH=OFF >/dev/null
    cmake --build "$work/build" -j"$jobs" --target amp engine keelhorn_clap >/dev/null
    oldAmp=$work/keel_cost_amp_old
    # The program's own header comes from this tree; the amplifier's from REF.
    c++ -std=c++20 -O2 -I"$work/tree" -I"$PWD" bench/cost_amp.cpp \
        "$work/build/amp/libamp.a" "$work/build/engine/libengine.a" -o "$oldAmp"
    oldClap=$(find "$work/build/plugin" -name '*.clap' | head -n1)
fi

# Instructions per sample of one command: callgrind's total over the counted
# part divided by the samples the program reports.
perSample() {
    local out samples ir
    out=$(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/dev/null "$@" 2>&1)
    samples=$(sed -n 's/^samples \([0-9]*\).*/\1/p' <<<"$out")
    ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$out")
    [ -n "$samples" ] && [ -n "$ir" ] && [ "$samples" -gt 0 ] || { echo "n/a"; return; }
    echo $((ir / samples))
}

row() { # label, new command...; the old one runs the same with REF's program or module, alongside
    local label=$1; shift
    local new old=""
    if [ -n "$against" ]; then
        local cmd=("$@")
        if [ "${cmd[0]}" = "$newAmp" ]; then cmd[0]=$oldAmp; else cmd[1]=$oldClap; fi
        perSample "${cmd[@]}" >"$work/old" &
        new=$(perSample "$@")
        wait
        old=$(cat "$work/old")
    else
        new=$(perSample "$@")
    fi
    if [ -n "$against" ] && [ "$old" != n/a ] && [ "$new" != n/a ]; then
        printf '%-34s %10s %10s %7s\n' "$label" "$old" "$new" "$(awk -v a="$old" -v b="$new" 'BEGIN{printf "%.2fx", a/b}')"
    else
        printf '%-34s %10s %10s\n' "$label" "${old:--}" "$new"
    fi
}

echo "instructions per audio sample at 48 kHz, $seconds s of the bass line (callgrind)"
printf '%-34s %10s %10s %7s\n' "" "${against:-old}" "now" "ratio"
for os in 1 2 4; do
    for supply in simple full; do
        for drive in low high; do
            row "Amp::process ${os}x $supply $drive" "$newAmp" "$os" "$supply" "$drive" "$seconds"
        done
    done
done
# Played hard (volume 10): where the joint solve needs the continuation.
for os in 1 4; do
    for supply in simple full; do
        for hard in pluck@1 pluck@5 sine3k@1 sine7k@5 sweep@1 sweep@5 noise@5; do
            row "Amp::process ${os}x $supply $hard" "$newAmp" "$os" "$supply" "$hard" "$seconds"
        done
    done
done
for os in 1 2 4; do
    for supply in simple full; do
        row "plug-in ${os}x $supply mono (L = R)" build/bench/keel_cost_module "$newClap" "$os" "$supply" same "$seconds"
        row "plug-in ${os}x $supply stereo (L != R)" build/bench/keel_cost_module "$newClap" "$os" "$supply" different "$seconds"
    done
done
