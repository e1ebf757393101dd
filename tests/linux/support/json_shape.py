#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A consumer of corvane's JSON output: reads one object of `keys --json` or
# `setup --json` from standard input, checks it against the shape that the
# manual page documents (every member there, in its order, of its type, and
# no other), and prints its facts one a line as NAME=VALUE for the shell
# test to compare with the text output. Exit 1, saying why, when the shape
# is wrong.
# usage: json_shape.py keys|setup
import json
import re
import sys

HEX32 = re.compile(r"^[0-9a-f]{32}$")
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
KINDS = ("plain-key", "sealed-key", "ring", "sealed-ring")


def fail(why):
    print("json_shape: " + why)
    sys.exit(1)


def members(value, where, names):
    """value is an object whose members are exactly `names`, in order."""
    if not isinstance(value, dict):
        fail(where + " is no object")
    if list(value) != list(names):
        fail(where + " has the members %s, not %s" % (list(value), list(names)))
    for name, check in names.items():
        if not check(value[name]):
            fail("%s.%s is %r" % (where, name, value[name]))


def one_of(*values):
    return lambda v: v in values


def hex32(v):
    return isinstance(v, str) and HEX32.match(v) is not None


def maybe(check):
    return lambda v: v is None or check(v)


def boolean(v):
    return isinstance(v, bool)


def number(v):
    return isinstance(v, int) and not isinstance(v, bool)


def string(v):
    return isinstance(v, str)


def pcrs(v):
    return isinstance(v, list) and all(number(p) and 0 <= p <= 23 for p in v) and v == sorted(set(v))


def main():
    what = sys.argv[1]
    text = sys.stdin.read()
    if text.count("\n") != 1 or not text.endswith("\n"):
        fail("the output is not one line")
    try:
        value = json.loads(text)
    except ValueError as error:
        fail("not JSON: %s" % error)
    facts = {}
    if what == "keys":
        members(value, "keys", {
            "key_file": string, "kind": one_of(*KINDS), "sealed": boolean, "pcrs": pcrs,
            "machine": maybe(hex32), "this_machine": maybe(boolean),
            "enrolment": lambda v: isinstance(v, dict), "keys": lambda v: isinstance(v, list)})
        members(value["enrolment"], "keys.enrolment", {
            "state": one_of("enrolled", "none", "key-missing", "damaged"), "key": maybe(hex32)})
        for i, key in enumerate(value["keys"]):
            members(key, "keys.keys[%d]" % i, {
                "id": hex32, "created": lambda v: isinstance(v, str) and TIME.match(v),
                "created_unix": number, "current": boolean, "enrolled": boolean})
        if sum(key["current"] for key in value["keys"]) != 1:
            fail("not exactly one current key")
        facts["ids"] = " ".join(sorted(key["id"] for key in value["keys"]))
        facts["current"] = [key["id"] for key in value["keys"] if key["current"]][0]
        facts["enrolled"] = " ".join(key["id"] for key in value["keys"] if key["enrolled"])
        for name in ("kind", "sealed", "machine", "this_machine"):
            facts[name] = json.dumps(value[name])
        facts["pcrs"] = ",".join(map(str, value["pcrs"]))
        facts["enrolment"] = value["enrolment"]["state"]
    else:
        members(value, "setup", {
            "key_file": string, "key_id": hex32,
            "tpm2": maybe(one_of("created", "sealed", "already-sealed")),
            "file": lambda v: v is None or isinstance(v, dict),
            "key_memory": lambda v: isinstance(v, dict),
            "removed_temporary_files": lambda v: isinstance(v, list) and all(map(string, v)),
            "cloned": boolean, "broker": maybe(string)})
        if value["file"] is not None:
            members(value["file"], "setup.file", {
                "kind": one_of(*KINDS), "keys": maybe(number), "sealed": boolean, "pcrs": pcrs,
                "mode": lambda v: isinstance(v, str) and re.match(r"^0[0-7]{3}$", v),
                "owner": string, "group": string,
                "readers": one_of("owner", "owner-and-group", "all")})
            facts["mode"] = value["file"]["mode"]
            facts["readers"] = value["file"]["readers"]
            facts["sealed"] = json.dumps(value["file"]["sealed"])
            facts["pcrs"] = ",".join(map(str, value["file"]["pcrs"]))
        facts["tpm2"] = json.dumps(value["tpm2"])
        facts["broker"] = "yes" if value["broker"] is not None else "no"
        members(value["key_memory"], "setup.key_memory", {
            "locked": boolean, "limit_bytes": maybe(number), "error": maybe(string)})
        facts["key_id"] = value["key_id"]
        facts["removed"] = len(value["removed_temporary_files"])
        facts["cloned"] = json.dumps(value["cloned"])
    for name, fact in facts.items():
        print("%s=%s" % (name, fact))


main()
