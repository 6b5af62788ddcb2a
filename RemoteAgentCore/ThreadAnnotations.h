#pragma once

// clang's lock analysis (-Wthread-safety, on in the clang build): a member read or written
// without its mutex held fails that build. Other compilers see nothing.
#if defined(__clang__)
#define KOVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOVRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KOVRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KOVRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KOVRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KOVRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KOVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KOVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KOVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KOVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KOVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KOVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
