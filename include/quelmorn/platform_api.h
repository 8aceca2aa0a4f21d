/* quelmorn platform layer: the attribute that exports a name from
 * libquelmorn_platform.so. C and C++.
 *
 * The shared library is built with hidden visibility; what carries this
 * attribute is its interface. A program that builds the platform into itself
 * and must export none of its names (the SANE backend) defines QM_PLATFORM_API
 * as empty. */
#ifndef QUELMORN_PLATFORM_API_H
#define QUELMORN_PLATFORM_API_H

#ifndef QM_PLATFORM_API
#if defined(_WIN32)
#define QM_PLATFORM_API
#else
#define QM_PLATFORM_API __attribute__((visibility("default")))
#endif
#endif

#endif /* QUELMORN_PLATFORM_API_H */
