"""Values as the protocol carries them: typed entries, non-finite doubles as text, and the
table's own equality."""

import math

_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def decode_double(value):
    return _NON_FINITE.get(value, math.nan) if isinstance(value, str) else float(value)


def decode(wire):
    """The Python value of a wire entry."""
    kind, value = wire.get("type"), wire.get("value")
    if kind == "double":
        return decode_double(value)
    if kind == "double[]":
        return [decode_double(item) for item in value]
    return value


def encode_double(value):
    try:
        value = float(value)
    except OverflowError:
        raise ValueError("an integer beyond a double's range (about 1.8e308)") from None
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


def type_of(value):
    """The entry type that a Python value is written as, without an explicit one."""
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "double"
    if isinstance(value, str):
        return "string"
    if isinstance(value, (list, tuple)) and value:
        item = type_of(value[0])
        if item in ("boolean", "double", "string") and all(type_of(v) == item for v in value):
            return item + "[]"
    raise TypeError(f"cannot write {value!r} without a type: give type= "
                    "(boolean, double, string, boolean[], double[] or string[])")


def encode(value, kind):
    if kind == "double" and isinstance(value, (int, float)) and not isinstance(value, bool):
        return encode_double(value)
    if kind == "double[]" and isinstance(value, (list, tuple)):
        return [encode_double(v) if isinstance(v, (int, float)) else v for v in value]
    return list(value) if isinstance(value, tuple) else value


def entry(key, value, kind=None):
    """The wire entry of one write: its key, type (given, or the value's) and value."""
    kind = kind or type_of(value)
    try:
        return {"key": key, "type": kind, "value": encode(value, kind)}
    except ValueError as error:
        raise ValueError(f"cannot write {key}: {error}") from None


def same(value, expected):
    """Equality that tells true from 1, and NaN from nothing, as the table does; an array
    given as a tuple is as one given as a list, as set() takes both."""
    if isinstance(expected, bool) or isinstance(value, bool):
        return value is expected
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(value, float) and math.isnan(value)
    if isinstance(expected, (list, tuple)) and isinstance(value, (list, tuple)):
        return len(value) == len(expected) and all(map(same, value, expected))
    return value == expected
