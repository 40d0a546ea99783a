// check.h: TFTP_CHECK, the assertion for the receiver's internal rules.
//
// A failed check is a programming error, never a reaction to a packet or to
// the file system: those are reported through return values. The check stays
// on in every build so that a broken rule stops the program instead of
// corrupting memory or a file.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TFTP_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) [[unlikely]] {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
