#!/usr/bin/env python3
"""Reference canonical writer, written apart from the C++ one so tests can compare the two.

Reads the JSON text of each file named as an argument and prints the SHA-256 (lowercase hex) of
its canonical text, one line per file; with --text, prints the canonical text itself instead.
"""
import hashlib
import json
import math
import sys
from decimal import Decimal


def read_int(text):
    value = int(text)
    if text.startswith("-"):
        # "-0" and values below the signed 64-bit range are binary64 numbers.
        if value == 0 or value < -(2**63):
            return float(text)
        return value
    if value >= 2**64:
        return float(text)
    return value


def write_float(x):
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign, digits, exponent = Decimal(repr(x)).normalize().as_tuple()
    digits = "".join(str(d) for d in digits)
    # scientific exponent of d.ddd
    sci = len(digits) - 1 + exponent
    text = "-" if sign else ""
    if 1e-5 <= abs(x) < 1e16:
        if sci < 0:
            return text + "0." + "0" * (-sci - 1) + digits
        if sci + 1 >= len(digits):
            return text + digits + "0" * (sci + 1 - len(digits)) + ".0"
        return text + digits[: sci + 1] + "." + digits[sci + 1 :]
    text += digits[0]
    if len(digits) > 1:
        text += "." + digits[1:]
    return text + "e" + ("-" if sci < 0 else "+") + str(abs(sci))


NAMED = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def write_string(s):
    out = ['"']
    for ch in s:
        if ch in NAMED:
            out.append(NAMED[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return write_float(v)
    if isinstance(v, str):
        return write_string(v)
    if isinstance(v, list):
        return "[" + ",".join(write(x) for x in v) + "]"
    members = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(write_string(k) + ":" + write(x) for k, x in members) + "}"


def main():
    as_text = "--text" in sys.argv[1:]
    for path in (a for a in sys.argv[1:] if a != "--text"):
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"), parse_int=read_int)
        text = write(value).encode("utf-8")
        if as_text:
            sys.stdout.buffer.write(text + b"\n")
        else:
            print(hashlib.sha256(text).hexdigest())


main()
