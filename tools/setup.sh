#!/usr/bin/env bash
# Sets up a Debian machine for this project and runs one of its two jobs:
#   tools/setup.sh main   build in release mode, install the plug-in to ~/.clap, show it through our
#                         host, and render the demo bass through it into demo/
#   tools/setup.sh test   build with optimisation and debug info, run the whole test suite, then
#                         again with the address and undefined-behaviour sanitizers (build-asan/),
#                         and the threaded tests with the thread sanitizer (build-tsan/); then
#                         build everything with clang, warnings as errors (build-clang/), and
#                         the fuzz targets (build-fuzz/), each fuzzer run a few seconds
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

packages=(build-essential cmake pkg-config binutils libx11-dev libcairo2-dev libstb-dev libsndfile1-dev
    libjack-jackd2-dev lv2-dev)
if [ "$job" = test ]; then
    # libc6-dbg: the leak checker's suppression of the dynamic loader's own
    # list (tests/lsan.supp) matches by function name, which the loader's
    # symbols give only with glibc's debug symbols installed. clang and its
    # sanitizer and libFuzzer runtimes: the clang build and the fuzzers.
    # liblilv-dev and sordi: the LV2 host tests and lv2_validate.
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev ngspice xvfb xauth jackd2 libc6-dbg clang
        libclang-rt-14-dev liblilv-dev sordi)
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

# Parallel build and test jobs: 2 unless KEEL_JOBS says otherwise (a machine with more cores).
jobs=${KEEL_JOBS:-2}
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

    # Two sanitizer builds, each with a test run in which any report fails the
    # job (the undefined-behaviour checks do not recover, leaks count):
    #  - build-asan/, address + leak + undefined-behaviour sanitizers: the whole
    #    suite, every test program and the fuzz corpus replays, the soak in its
    #    short form among them;
    #  - build-tsan/, thread sanitizer: only the three programs with threads, and
    #    of them the tests labelled "sanitized": worker jobs, a real audio thread
    #    next to the main thread, the plot thread, the status line and the
    #    editor's bridge, the editor under Xvfb with its timer and callbacks while
    #    blocks play, the short soak (worker, plot thread and editor at once),
    #    and the LV2 tests (the editions' worker and service thread, the
    #    editor's UI with its plot thread).
    # The thread sanitizer needs the usual address-space layout; turn
    # randomisation off where the machine allows it.
    norandom=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        norandom=(setarch "$(uname -m)" -R)
    fi
    # The suppression files name reports from inside system libraries only.
    # The leak checker does not take thread-local storage as roots (use_tls=0):
    # the tests load and unload the module, whose editor has thread-local
    # variables, and the checker's thread crashed now and then walking the
    # stale dynamic-TLS entry an unloaded module leaves behind. Not scanning
    # TLS can only add leak reports (blocks reachable from TLS alone), never
    # hide one.
    export ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp print_suppressions=0 use_tls=0"
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_SANITIZE=address -DKEEL_BENCH=OFF
    cmake --build build-asan -j"$jobs"
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_SANITIZE=thread -DKEEL_BENCH=OFF
    cmake --build build-tsan --target plugin_tests soak_tests lv2_tests -j"$jobs"
    "${norandom[@]}" ctest --test-dir build-tsan -L sanitized --output-on-failure -j"$jobs"

    # clang: the whole tree once more with every warning an error, so that the
    # code keeps building with both compilers (no optimisation and no debug
    # info: clang's warnings do not depend on them, and the build costs half;
    # nothing of it runs). Then the fuzz targets as the README builds them,
    # each fuzzer over seeds from its corpus for a few seconds: the whole
    # corpus, but for process_events, whose replay takes minutes when
    # instrumented, the first inputs by name (the names are content hashes).
    # Every target's whole corpus is replayed above, as a test of each build.
    # New inputs and any crash go to build-fuzz/run/.
    cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build build-clang -j"$jobs"
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_FUZZ=ON -DKEEL_TESTS=OFF -DKEEL_BENCH=OFF
    fuzzers=(state_load text_to_value render_args process_events)
    cmake --build build-fuzz -j"$jobs" --target "${fuzzers[@]/#/fuzz_}"
    rm -rf build-fuzz/run
    for f in "${fuzzers[@]}"; do
        mkdir -p "build-fuzz/run/$f" "build-fuzz/run/seeds-$f"
        seeds=("fuzz/corpus/$f"/*)
        seconds=5
        if [ "$f" = process_events ]; then
            seeds=("${seeds[@]:0:24}")
            seconds=30
        fi
        cp "${seeds[@]}" "build-fuzz/run/seeds-$f/"
        echo "fuzz_$f: ${#seeds[@]} inputs of fuzz/corpus/$f, then its own for the rest of ${seconds} s"
        build-fuzz/fuzz/"fuzz_$f" -max_total_time="$seconds" -artifact_prefix=build-fuzz/run/ \
            "build-fuzz/run/$f" "build-fuzz/run/seeds-$f"
    done
fi
