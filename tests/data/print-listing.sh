#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stands in for `objdump -p FILE`: prints FILE, a listing that objdump made.
[ "$1" = -p ] && exec cat "$2"
exit 2
