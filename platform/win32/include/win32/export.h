// Marks a function as part of a library's interface; everything else stays
// hidden (libraries build with -fvisibility=hidden and a version script).
#pragma once

#define QV_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define QV_EXTERN_C extern "C"
#else
#define QV_EXTERN_C
#endif
#define QV_API QV_EXTERN_C QV_EXPORT
