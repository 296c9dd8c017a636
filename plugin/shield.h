// Every function a host calls goes into its table behind a shield: an
// exception that escapes the function (an allocation that fails, a thread
// that cannot start) ends there and the host gets the callback's failure
// answer (false, null, 0, CLAP_PROCESS_ERROR, or nothing), so that no
// exception unwinds through the host's C frames.
#pragma once

template <auto F>
struct Shield;

template <typename R, typename... A, R (*F)(A...)>
struct Shield<F> {
    static R call(A... a) noexcept {
        try {
            return F(a...);
        } catch (...) {
            return R();
        }
    }
};

// The shielded form of a host callback, for the tables the host reads.
template <auto F>
inline constexpr auto shield = &Shield<F>::call;
