#!/usr/bin/env bash
# Sets up a Debian machine for this project and runs one of its two jobs:
#   tools/setup.sh main   build in release mode, install the plug-in to ~/.clap, show it through our
#                         host, and render the demo bass through it into demo/
#   tools/setup.sh test   build with optimisation and debug info, run the whole test suite, then
#                         the threaded tests again in sanitizer builds (build-tsan/, build-asan/)
# Both install missing Debian packages first (with sudo when not root) and
# rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-}
case "$job" in
main | test) ;;
*)
    echo "usage: tools/setup.sh main|test" >&2
    exit 2
    ;;
esac

packages=(build-essential cmake pkg-config binutils libx11-dev libcairo2-dev libstb-dev libsndfile1-dev)
if [ "$job" = test ]; then
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev ngspice xvfb xauth)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=2
if [ "$job" = main ]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKEEL_TESTS=OFF -DKEEL_BENCH=OFF
    cmake --build build-release -j"$jobs"
    cmake --install build-release
    installed="$HOME/.clap/grundel-keelhorn.clap"
    build-release/tools/keelhorn info "$installed"
    # A synthesised DI bass riff, and the same riff through the installed amp.
    mkdir -p demo
    echo
    build-release/tools/keelhorn demo demo/bass-di.wav
    build-release/tools/keelhorn render demo/bass-di.wav demo/bass-amp.wav --plugin "$installed"
else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"

    # Sanitizer builds of the plug-in's test program (and the .clap it loads),
    # each running the tests labelled "sanitized": the threaded tests (worker
    # jobs, teardown, a real audio thread) under the thread sanitizer, and
    # those plus the careless-host process calls under the address, leak and
    # undefined-behaviour sanitizers. Any report fails the job.
    # The thread sanitizer needs the usual address-space layout; turn
    # randomisation off where the machine allows it.
    norandom=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        norandom=(setarch "$(uname -m)" -R)
    fi
    for sanitizer in thread address; do
        dir="build-${sanitizer:0:1}san"
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_SANITIZE="$sanitizer" -DKEEL_BENCH=OFF
        cmake --build "$dir" --target plugin_tests -j"$jobs"
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
            "${norandom[@]}" ctest --test-dir "$dir" -L sanitized --output-on-failure -j"$jobs"
    done
fi
