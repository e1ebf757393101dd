# SPDX-License-Identifier: Apache-2.0
# Asserts that the README's C++ example is the consumer project's source.
# -DREADME=path -DSOURCE=path
file(READ ${README} readme)
file(READ ${SOURCE} source)
string(FIND "${readme}" "```c++\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The C++ example in ${README} is not the source of ${SOURCE}")
endif()
message(STATUS "The README's C++ example is ${SOURCE}")
