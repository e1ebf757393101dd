// SPDX-License-Identifier: Apache-2.0
// The protected form's layout is in layouts.h, with every other layout;
// this name stays only for the sources that still include it by it (the
// broker's client and the benchmarks), until they name layouts.h.
#ifndef CORVANE_FORM_LAYOUT_H
#define CORVANE_FORM_LAYOUT_H

#include "linux/layout/layouts.h"

#endif  // CORVANE_FORM_LAYOUT_H
