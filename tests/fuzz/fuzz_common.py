"""Shared pieces of the fuzz harnesses: hostile argument builders and the guarded call.

Every harness builds the arguments of one public callable from the fuzz bytes and calls it through
`guarded()`. A call passes when it returns or raises an ordinary exception; a finding is a panic
(the module's PanicException, a BaseException subclass), any other non-Exception BaseException, a
SystemError (a C-level protocol fault), a broken invariant or a result that differs from the plain
reference computation (fuzz_reference), a crash, or a call that runs longer than CALL_SECONDS.

Run one harness from this directory, with libFuzzer's flags:
    python fuzz_metrics.py -runs=20000 -seed=1 -len_control=0 -max_len=512
    python fuzz_metrics.py crash-<hash>        # replays a saved input
scripts/fuzz.sh runs them all.
"""
import faulthandler
import gc
import math
import os
import resource
import sys
import time

import atheris

# Keep a runaway allocation an ordinary MemoryError instead of a machine-wide out-of-memory kill.
_ADDRESS_LIMIT = 6 << 30
# One call longer than this is a hang.
CALL_SECONDS = float(os.environ.get("TAVREL_FUZZ_CALL_SECONDS", "5"))

_exit_on_hang = True

SMALL = 6  # longest generated sequence; small sizes keep a slow call a real hang


class Finding(AssertionError):
    """A harness-checked failure; atheris reports it as a crash with this traceback."""


class Boom(Exception):
    """What hostile dunders raise."""


class Sink:
    """Where re-entrant callbacks record what their inner call did."""

    def __init__(self):
        self.outcomes = []


EXTREME_INTS = [0, 1, 2, 3, 7, 2**31 - 1, 2**31, 2**32, 2**53 + 1, 2**62, 2**63 - 1, 2**63,
                2**64 - 1, 2**64, -1, -(2**63), 10**30]
# Under AddressSanitizer an allocation too large to serve ends the process instead of raising
# MemoryError, so counts that only fail by exhausting memory are left to the plain runs.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
if UNDER_ASAN:
    EXTREME_INTS = [v for v in EXTREME_INTS if v < 2**20 or v >= 2**64]
HUGE = [5, 6] if UNDER_ASAN else [2**63, 2**64 - 1]
EXTREME_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 5e-324, 1e300, -1e300, math.inf, -math.inf,
                  math.nan, 2.0**63, 3.4028235e38, 3.5e38, 1e-45]


def _consume_small_int(fdp, low=0, high=SMALL):
    return fdp.ConsumeIntInRange(low, high)


class LyingIndex:
    """__index__ that answers with a value, raises, or returns a non-int."""

    def __init__(self, mode, value):
        self.mode, self.value = mode, value

    def __index__(self):
        if self.mode == 0:
            return self.value
        if self.mode == 1:
            raise Boom("index")
        if self.mode == 2:
            return 1.5  # the interpreter refuses a non-int result
        raise MemoryError("lying index")

    def __repr__(self):
        return "LyingIndex(%r, %r)" % (self.mode, self.value)


class LyingFloat:
    """__float__ that answers, raises, or returns a non-float."""

    def __init__(self, mode, value):
        self.mode, self.value = mode, value

    def __float__(self):
        if self.mode == 0:
            return self.value
        if self.mode == 1:
            raise Boom("float")
        if self.mode == 2:
            return "1.0"
        raise OverflowError("lying float")

    def __repr__(self):
        return "LyingFloat(%r, %r)" % (self.mode, self.value)


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class TupleSub(tuple):
    def __len__(self):
        return 99  # lies; the stored size is what counts

    def __iter__(self):
        raise Boom("tuple iter")

    def __getitem__(self, i):
        raise Boom("tuple getitem")


class LyingSequence:
    """A sequence whose __len__ lies or raises and whose iteration may fail part-way."""

    def __init__(self, items, length_mode, fail_at):
        self.items, self.length_mode, self.fail_at = list(items), length_mode, fail_at

    def __len__(self):
        if self.length_mode == 0:
            return len(self.items)
        if self.length_mode == 1:
            return 2**62  # far more than there are
        if self.length_mode == 2:
            raise Boom("len")
        if self.length_mode == 3:
            return -1  # the interpreter turns this into ValueError
        return 0

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]

    def __iter__(self):
        for position, item in enumerate(self.items):
            if position == self.fail_at:
                raise Boom("iter")
            yield item

    def __repr__(self):
        return "LyingSequence(%r, %r, %r)" % (self.items, self.length_mode, self.fail_at)


class ListSub(list):
    """A list subclass whose iteration differs from its stored items."""

    def __iter__(self):
        return iter(list(reversed(list(list.__iter__(self)))) + [0])


class Shrinking:
    """A number that empties the list holding it when it is converted."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def _empty(self):
        holder = self.holder
        self.holder = None
        if holder is not None:
            del holder[:]

    def __index__(self):
        self._empty()
        return int(self.value)

    def __float__(self):
        self._empty()
        return float(self.value)


class Reentrant:
    """A number whose conversion calls back into the module (e.g. the object being called)."""

    def __init__(self, callback, value, sink):
        self.callback, self.value, self.sink = callback, value, sink

    def _call(self):
        try:
            result = self.callback()
        except Exception as error:  # noqa: BLE001 - any ordinary outcome is recorded
            self.sink.outcomes.append((type(error), str(error)))
        else:
            self.sink.outcomes.append((None, result))

    def __index__(self):
        self._call()
        return int(self.value)

    def __float__(self):
        self._call()
        return float(self.value)


def clear_referring_dicts(obj):
    """Empties every dict that refers to obj (other than its own attributes), then churns memory so
    that a value freed with the dict would be reused at once. A keyword dict passed to a call is
    cleared this way while the call still converts its values."""
    own = getattr(obj, "__dict__", None)
    for referrer in gc.get_referrers(obj):
        if isinstance(referrer, dict) and referrer is not own:
            referrer.clear()
    churn()


_CHURN = []


def churn():
    """Allocates new objects of several sizes, so that memory just freed is handed out again."""
    _CHURN.append([j + 0.5 for j in range(10000)])
    _CHURN.append([ClearingNumber(j) for j in range(64)] + [ClearingSequence(()) for _ in range(64)])
    del _CHURN[:-32]


class ClearingNumber:
    """A number whose conversion empties the dicts that hold it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        clear_referring_dicts(self)
        return int(self.value)

    def __float__(self):
        clear_referring_dicts(self)
        return float(self.value)

    def __repr__(self):
        return "ClearingNumber(%r)" % (self.value,)


class ClearingSequence:
    """A sequence whose length query empties the dicts that hold it; its items are read by index."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        clear_referring_dicts(self)
        return len(self.items)

    def __getitem__(self, i):
        churn()
        return self.items[i]

    def __repr__(self):
        return "ClearingSequence(%r)" % (self.items,)


def cleared_keywords(fdp, values):
    """The keyword dict of a call, {name: value}, in which one value (picked by the fuzz bytes) empties
    the dict when it is converted: a number becomes a ClearingNumber and a list a ClearingSequence.
    No other reference to the wrapped value is kept, so the dict is its only owner."""
    names = list(values)
    target = names[fdp.ConsumeIntInRange(0, len(names) - 1)]
    kwargs = dict(values)
    value = kwargs[target]
    if isinstance(value, (list, tuple)):
        kwargs[target] = ClearingSequence(value)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        kwargs[target] = ClearingNumber(value)
    return kwargs


def check_cleared_call(fdp, function, label, values, summary=repr):
    """Calls function(**values) and again with a keyword dict that one value empties while it is
    converted (cleared_keywords); both calls must end alike: the same summary of the result, or the
    same exception type and message. `values` holds plain ints, floats, texts and lists only."""
    plain = guarded(function, **values)
    kwargs = cleared_keywords(fdp, values)

    # The dict goes to the callable straight from this frame: passed on through a Python function's
    # **kwargs, the interpreter would hold its own references to the values for that call.
    def call_with_cleared_dict():
        return function(**kwargs)

    call_with_cleared_dict.__name__ = label
    cleared = guarded(call_with_cleared_dict)
    outcomes = []
    for result, error in (plain, cleared):
        outcomes.append(("raised", type(error), str(error)) if error is not None else ("returned", summary(result)))
    check(outcomes[0] == outcomes[1], "%s(**%r): %r with plain keywords, %r with a cleared dict" % (
        label, values, outcomes[0], outcomes[1]))


def consume_uint(fdp):
    """An integer argument: mostly small, sometimes extreme or hostile."""
    choice = fdp.ConsumeIntInRange(0, 15)
    if choice <= 7:
        return fdp.ConsumeIntInRange(0, 8)
    if choice == 8:
        return fdp.PickValueInList(EXTREME_INTS)
    if choice == 9:
        return LyingIndex(fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 8))
    if choice == 10:
        return IntSub(fdp.ConsumeIntInRange(0, 8))
    if choice == 11:
        return fdp.ConsumeBool()
    if choice == 12:
        return numpy_scalar(fdp)
    return consume_any(fdp, depth=1)


def consume_float(fdp):
    """A float argument: mostly finite, sometimes extreme or hostile."""
    choice = fdp.ConsumeIntInRange(0, 15)
    if choice <= 6:
        return fdp.ConsumeFloatInRange(-10.0, 10.0)
    if choice <= 8:
        return fdp.PickValueInList(EXTREME_FLOATS)
    if choice == 9:
        return LyingFloat(fdp.ConsumeIntInRange(0, 3), fdp.ConsumeFloatInRange(-5.0, 5.0))
    if choice == 10:
        return LyingIndex(fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(-3, 3))
    if choice == 11:
        return FloatSub(fdp.ConsumeFloatInRange(-5.0, 5.0))
    if choice == 12:
        return fdp.ConsumeIntInRange(-5, 5) if fdp.ConsumeBool() else 10**400
    if choice == 13:
        return numpy_scalar(fdp)
    return consume_any(fdp, depth=1)


def consume_text(fdp):
    choice = fdp.ConsumeIntInRange(0, 7)
    if choice == 0:
        return fdp.PickValueInList(["ols", "wls", "mint", "OLS", " ols", "", "ols\x00", "mint "])
    if choice == 1:
        return StrSub(fdp.PickValueInList(["ols", "wls", "mint"]))
    if choice == 2:
        return "\ud800ols"  # lone surrogate
    if choice == 3:
        return fdp.ConsumeUnicodeNoSurrogates(8)
    if choice == 4:
        return fdp.ConsumeUnicode(8)
    if choice == 5:
        return b"ols"
    return consume_any(fdp, depth=1)


def numpy_scalar(fdp):
    import numpy as np

    kind = fdp.PickValueInList(["f8", "f4", "f2", "i8", "i4", "u8", "u1", "b1", "c16", ">f8", ">i8"])
    value = fdp.PickValueInList([0, 1, 2, -1, 3.5, math.nan, math.inf] + HUGE)
    try:
        with np.errstate(all="ignore"):
            return np.array([value]).astype(np.dtype(kind))[0]
    except (OverflowError, ValueError, TypeError):
        return np.float64(1.0)


DTYPES = ["f8", "f4", "i8", "i4", "u8", "i2", "u1", "i1", "u4", "b1", "f2", "c16", "O", ">f8",
          ">f4", ">i8", ">i4", ">u8", "<f8", "U3", "S2", "m8[s]", "M8[D]"]


def numpy_array(fdp, ndim=None, dtypes=None):
    """A small array of a random dtype, shape and layout: C/F order, reversed, stepped, broadcast
    (zero strides), misaligned, non-native byte order, read-only, object dtype, subclasses."""
    import numpy as np

    if ndim is None:
        ndim = fdp.ConsumeIntInRange(0, 3)
    dtype = np.dtype(fdp.PickValueInList(dtypes or DTYPES))
    shape = tuple(fdp.ConsumeIntInRange(0, 4) for _ in range(ndim))
    size = int(np.prod(shape)) if shape else 1
    raw = [fdp.PickValueInList([0, 1, 2, 3, -1, -7, 0.5, math.nan, math.inf, -math.inf, 1e300] + HUGE)
           if fdp.ConsumeIntInRange(0, 4) == 0 else fdp.ConsumeIntInRange(0, 5)
           for _ in range(size)]
    with np.errstate(all="ignore"):
        try:
            base = np.array(raw, dtype=object).astype(dtype).reshape(shape)
        except (OverflowError, ValueError, TypeError):
            base = np.zeros(shape, dtype=dtype)
    layout = fdp.ConsumeIntInRange(0, 9)
    if layout == 1:
        base = np.asfortranarray(base)
    elif layout == 2 and ndim >= 1:
        base = base[::-1]
    elif layout == 3 and ndim >= 2:
        base = base[:, ::-1].T
    elif layout == 4 and ndim >= 1:
        base = np.repeat(base, 2, axis=0)[::2]
    elif layout == 5 and ndim >= 1 and shape[0] > 0:
        base = np.broadcast_to(base[:1], (fdp.ConsumeIntInRange(0, 4),) + shape[1:])
    elif layout == 6 and dtype.kind in "fiub" and dtype.hasobject is False:
        # misaligned copy of the same values
        buffer = np.zeros(base.nbytes + 1, dtype=np.uint8)
        misaligned = buffer[1:].view(dtype).reshape(shape) if base.nbytes else base
        misaligned[...] = base
        base = misaligned
    elif layout == 7:
        base = base.copy()
        base.flags.writeable = False
    elif layout == 8 and dtype.kind in "fiu":
        structured = np.zeros(shape, dtype=[("a", "u1"), ("v", dtype)])
        structured["v"] = base
        base = structured["v"]
    elif layout == 9:
        base = base.view(np.ma.MaskedArray) if fdp.ConsumeBool() else base.view(SubArray)
    return base


try:
    import numpy as _np

    class SubArray(_np.ndarray):
        def __iter__(self):
            raise Boom("array iter")

        def __len__(self):
            raise Boom("array len")
except ImportError:  # the harnesses need NumPy; this keeps the module importable without it
    SubArray = None


def consume_any(fdp, depth=0):
    """Any object: scalars, texts, None, containers, hostile objects."""
    choice = fdp.ConsumeIntInRange(0, 14)
    if choice == 0:
        return None
    if choice == 1:
        return fdp.PickValueInList(EXTREME_INTS)
    if choice == 2:
        return fdp.PickValueInList(EXTREME_FLOATS)
    if choice == 3:
        return fdp.ConsumeUnicode(4)
    if choice == 4:
        return fdp.ConsumeBytes(4) if fdp.ConsumeBool() else bytearray(fdp.ConsumeBytes(4))
    if choice == 5:
        return {0: 1} if fdp.ConsumeBool() else {1, 2}
    if choice == 6:
        return (x for x in range(3))
    if choice == 7:
        return range(fdp.ConsumeIntInRange(0, 5))
    if choice == 8:
        return LyingIndex(fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 5))
    if choice == 9:
        return LyingFloat(fdp.ConsumeIntInRange(0, 3), fdp.ConsumeFloatInRange(-5.0, 5.0))
    if choice == 10 and depth < 2:
        return numpy_array(fdp)
    if choice == 11 and depth < 2:
        return [consume_any(fdp, depth + 1) for _ in range(_consume_small_int(fdp, 0, 3))]
    if choice == 12 and depth < 2:
        return LyingSequence([consume_any(fdp, depth + 1) for _ in range(_consume_small_int(fdp, 0, 3))],
                             fdp.ConsumeIntInRange(0, 4), fdp.ConsumeIntInRange(-1, 3))
    if choice == 13:
        return other_container(fdp)
    return fdp.ConsumeIntInRange(-3, 9)


def other_container(fdp):
    """Objects with unusual sequence or buffer behaviour."""
    import array

    import numpy as np

    choice = fdp.ConsumeIntInRange(0, 6)
    if choice == 0:
        return object()
    if choice == 1:
        return memoryview(fdp.ConsumeBytes(4))
    if choice == 2:
        # iterating a memoryview of more than one dimension raises NotImplementedError
        return memoryview(np.zeros((2, 2)))
    if choice == 3:
        return array.array("d", [fdp.ConsumeFloatInRange(-3.0, 3.0) for _ in range(fdp.ConsumeIntInRange(0, 4))])
    if choice == 4:
        return np.matrix(np.arange(fdp.ConsumeIntInRange(1, 4) * 2, dtype=fdp.PickValueInList(["f8", "i8", "f4"])).reshape(-1, 2))
    if choice == 5:
        # an object array holding hostile numbers
        items = [LyingFloat(fdp.ConsumeIntInRange(0, 3), 1.0), LyingIndex(fdp.ConsumeIntInRange(0, 3), 1), 2, 0.5, None, "x"]
        values = np.empty(fdp.ConsumeIntInRange(0, 4), dtype=object)
        for i in range(len(values)):
            values[i] = fdp.PickValueInList(items)
        return values if fdp.ConsumeBool() else values.reshape(-1, 1)
    return np.float64(fdp.ConsumeFloatInRange(-3.0, 3.0))


def wrap_sequence(fdp, items):
    """The same items as a list, tuple, lying sequence, list subclass or a list that shrinks."""
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice <= 4:
        return list(items)
    if choice == 5:
        return tuple(items)
    if choice == 6:
        return LyingSequence(items, fdp.ConsumeIntInRange(0, 4), fdp.ConsumeIntInRange(-1, len(items)))
    if choice == 7:
        return ListSub(items)
    if choice == 8 and items:
        holder = list(items)
        position = fdp.ConsumeIntInRange(0, len(holder) - 1)
        holder[position] = Shrinking(holder, fdp.ConsumeIntInRange(0, 3))
        return holder
    return consume_any(fdp, depth=1)


def float_matrix(fdp, max_rows=SMALL, max_cols=SMALL):
    """A matrix argument: nested lists of floats, a NumPy array of any layout, or anything."""
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice <= 3:
        rows = fdp.ConsumeIntInRange(0, max_rows)
        cols = fdp.ConsumeIntInRange(0, max_cols)
        matrix = []
        for _ in range(rows):
            row_length = cols if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, max_cols)
            row = [consume_float(fdp) if fdp.ConsumeIntInRange(0, 9) == 0
                   else fdp.ConsumeFloatInRange(-10.0, 10.0) for _ in range(row_length)]
            matrix.append(wrap_sequence(fdp, row) if fdp.ConsumeIntInRange(0, 9) == 0 else row)
        return wrap_sequence(fdp, matrix) if fdp.ConsumeIntInRange(0, 5) == 0 else matrix
    if choice <= 7:
        return numpy_array(fdp, ndim=2 if choice <= 6 else None,
                           dtypes=["f8", "f8", "f8", "f4", ">f8", "i8", "b1", "O", "c16", "f2"])
    return consume_any(fdp)


def float_vector(fdp, max_length=SMALL):
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice <= 3:
        values = [consume_float(fdp) if fdp.ConsumeIntInRange(0, 9) == 0
                  else fdp.ConsumeFloatInRange(-10.0, 10.0)
                  for _ in range(fdp.ConsumeIntInRange(0, max_length))]
        return wrap_sequence(fdp, values) if fdp.ConsumeIntInRange(0, 4) == 0 else values
    if choice <= 7:
        return numpy_array(fdp, ndim=1 if choice <= 6 else None,
                           dtypes=["f8", "f8", "f4", ">f8", "i8", "O", "u1"])
    return consume_any(fdp)


def tuple_list(fdp, arity, make_item, max_items=SMALL):
    """A list of `arity`-tuples; sometimes a wrong length, a list instead of a tuple, a tuple
    subclass or a hostile container."""
    items = []
    for _ in range(fdp.ConsumeIntInRange(0, max_items)):
        length = arity if fdp.ConsumeIntInRange(0, 11) else fdp.ConsumeIntInRange(0, arity + 1)
        values = [make_item(fdp, position) for position in range(length)]
        shape = fdp.ConsumeIntInRange(0, 15)
        if shape == 0:
            items.append(values)
        elif shape == 1:
            items.append(TupleSub(values))
        elif shape == 2:
            items.append(consume_any(fdp, depth=1))
        else:
            items.append(tuple(values))
    return wrap_sequence(fdp, items) if fdp.ConsumeIntInRange(0, 4) == 0 else items


def label_vector(fdp, max_length=SMALL + 2):
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice <= 3:
        values = [fdp.ConsumeIntInRange(0, 4) if fdp.ConsumeIntInRange(0, 7) else consume_uint(fdp)
                  for _ in range(fdp.ConsumeIntInRange(0, max_length))]
        return wrap_sequence(fdp, values) if fdp.ConsumeIntInRange(0, 4) == 0 else values
    if choice <= 7:
        return numpy_array(fdp, ndim=1 if choice <= 6 else None,
                           dtypes=["i8", "i8", "i4", "u8", ">i8", ">i4", "<u8", "i1", "u1", "u4",
                                   "f8", "b1", "O", "i2"])
    if choice == 8:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, max_length))
    return consume_any(fdp)


def is_panic(error):
    return type(error).__name__ == "PanicException" or not isinstance(error, Exception)


def guarded(function, *args, **kwargs):
    """Calls function under the watchdog; returns (result, None) or (None, ordinary exception) and
    raises Finding for a panic, a non-Exception BaseException or a SystemError."""
    # A call that never returns: the stack is dumped; under libFuzzer its own -timeout then ends the
    # run and keeps the input, elsewhere the process ends here (the input is on disk already).
    faulthandler.dump_traceback_later(CALL_SECONDS, exit=_exit_on_hang)
    start = time.monotonic()
    try:
        result = function(*args, **kwargs), None
    except BaseException as error:  # noqa: BLE001 - sorting outcomes is the point
        if is_panic(error) or isinstance(error, SystemError):
            raise Finding("%s(%s) raised %s: %s" % (getattr(function, "__name__", function),
                                                    describe(args, kwargs), type(error).__name__,
                                                    error)) from error
        result = None, error
    finally:
        faulthandler.cancel_dump_traceback_later()
    elapsed = time.monotonic() - start
    if elapsed > CALL_SECONDS:
        raise Finding("%s(%s) took %.1f s" % (getattr(function, "__name__", function), describe(args, kwargs), elapsed))
    return result


def describe(args, kwargs):
    parts = [_short_repr(a) for a in args] + ["%s=%s" % (k, _short_repr(v)) for k, v in kwargs.items()]
    return ", ".join(parts)


def _short_repr(value):
    try:
        text = repr(value)
    except Exception:  # noqa: BLE001 - a hostile object's repr may fail
        text = "<%s>" % type(value).__name__
    return text if len(text) < 300 else text[:300] + "..."


def unexpected_keyword(fdp, function, label, parameters, args=()):
    """A keyword that is no parameter: the TypeError names it in full, NULs and all."""
    name = fdp.ConsumeUnicodeNoSurrogates(6)
    if name in parameters or not name:
        name = "x\x00" + name
    _, error = guarded(function, *args, **{name: 1})
    expected = "%s got an unexpected keyword argument '%s'" % (label, name)
    check(type(error) is TypeError and str(error) == expected, "%r, expected %r" % (error, expected))


def check(condition, message):
    if not condition:
        raise Finding(message)


def main(test_one_input):
    """Runs a harness: libFuzzer flags (-runs=, -seed=, -max_total_time=) come from the command line."""
    # AddressSanitizer maps terabytes of shadow memory, so under it the allocator's own size limit
    # (ASAN_OPTIONS max_allocation_size_mb with allocator_may_return_null) bounds memory instead.
    if not UNDER_ASAN:
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        if hard == resource.RLIM_INFINITY or hard > _ADDRESS_LIMIT:
            resource.setrlimit(resource.RLIMIT_AS, (_ADDRESS_LIMIT, hard))
    import warnings
    warnings.simplefilter("ignore")  # NumPy's cast warnings are noise here
    import numpy  # noqa: F401 - loaded before fuzzing so that its import is not timed
    argv = list(sys.argv)
    if UNDER_ASAN:
        # With the sanitizer runtime preloaded the coverage hooks are the sanitizer's, so libFuzzer
        # gets no feedback and would keep mutating one input: random inputs serve better there.
        sys.exit(random_inputs(test_one_input, argv))
    global _exit_on_hang
    _exit_on_hang = False
    if not any(arg.startswith("-timeout") for arg in argv):
        argv.append("-timeout=%d" % int(CALL_SECONDS * 4))
    if not any(arg.startswith("-rss_limit_mb") for arg in argv):
        argv.append("-rss_limit_mb=0")  # the address-space limit above bounds memory instead
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


def random_inputs(test_one_input, argv):
    """Replays the corpus directories named on the command line, then feeds seeded random inputs,
    reading libFuzzer's -runs=, -seed=, -max_total_time=, -max_len= and -artifact_prefix=."""
    import hashlib
    import random
    import time
    import traceback

    flags = dict(arg[1:].split("=", 1) for arg in argv[1:] if arg.startswith("-") and "=" in arg)
    corpus = [arg for arg in argv[1:] if not arg.startswith("-")]
    runs = int(flags.get("runs", "-1"))
    seconds = float(flags.get("max_total_time", "0")) or None
    max_len = int(flags.get("max_len", "512"))
    prefix = flags.get("artifact_prefix", "./")
    rng = random.Random(int(flags.get("seed", "1")))
    # The input in progress, kept on disk so that a crash leaves it behind.
    current = open(prefix + "current-input", "wb", buffering=0)

    def inputs():
        for directory in corpus:
            for name in sorted(os.listdir(directory)):
                with open(os.path.join(directory, name), "rb") as handle:
                    yield handle.read()
        while True:
            yield rng.randbytes(rng.randint(0, max_len))

    start, done = time.monotonic(), 0
    for data in inputs():
        if done == runs or (seconds and time.monotonic() - start > seconds):
            break
        current.seek(0)
        current.write(data)
        current.truncate()
        try:
            test_one_input(data)
        except Exception:  # noqa: BLE001 - a harness finding or an escaped exception
            traceback.print_exc()
            path = prefix + "crash-" + hashlib.sha1(data).hexdigest()
            with open(path, "wb") as handle:
                handle.write(data)
            print("input written to %s" % path, file=sys.stderr)
            return 1
        done += 1
    print("stat::number_of_executed_units: %d" % done, file=sys.stderr)
    print("Done %d runs in %d second(s)" % (done, time.monotonic() - start), file=sys.stderr)
    return 0
