/* Symbol visibility of the orvane library: the library is built with hidden visibility, and
 * ORVANE_API marks the declarations it exports (the C++ and the C interface). */
#ifndef ORVANE_EXPORT_H
#define ORVANE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ORVANE_API __attribute__((visibility("default")))
#define ORVANE_LOCAL __attribute__((visibility("hidden")))
#else
#define ORVANE_API
#define ORVANE_LOCAL
#endif

#endif /* ORVANE_EXPORT_H */
