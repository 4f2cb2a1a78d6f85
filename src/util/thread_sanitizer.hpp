#pragma once

// Whether this translation unit is built under the thread sanitizer: the one
// key for everything that build does differently. GCC says so with
// __SANITIZE_THREAD__, Clang only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QUORVEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEX_THREAD_SANITIZER 1
#endif
#endif
#ifndef QUORVEX_THREAD_SANITIZER
#define QUORVEX_THREAD_SANITIZER 0
#endif

// Asio must count its references with read-modify-writes under the sanitizer
// (see the top-level CMakeLists.txt), and that is chosen before any of its
// headers is read, by the build: a sanitizer switched on by hand, outside the
// QUORVEX_TSAN option, would build Asio the other way and stop at its first
// false report.
#if QUORVEX_THREAD_SANITIZER && !defined(BOOST_ASIO_DISABLE_STD_ATOMIC)
#error "Build the thread sanitizer with -DQUORVEX_TSAN=ON (the tsan preset), which also sets up Asio for it"
#endif
