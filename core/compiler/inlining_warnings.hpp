#pragma once
// GCC 12, optimising, warns about libstdc++ code it inlined into ours where nothing is
// wrong: std::string and std::vector copies after a size check it does not follow
// (-Wrestrict, -Warray-bounds, -Wstringop-overread) and std::variant members it takes for
// uninitialised (-Wmaybe-uninitialized). A file that shows one turns that warning off
// for itself with PELK_GCC12_INLINING_FALSE_POSITIVE("-W..."); other compilers, other
// versions and unoptimised builds keep it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12 && defined(__OPTIMIZE__)
#define PELK_PRAGMA_TEXT(text) #text
#define PELK_GCC12_INLINING_FALSE_POSITIVE(warning) _Pragma(PELK_PRAGMA_TEXT(GCC diagnostic ignored warning))
#else
#define PELK_GCC12_INLINING_FALSE_POSITIVE(warning)
#endif
