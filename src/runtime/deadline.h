// Deadlines and cancellation that is never lost.
//
// `asyncio.wait_for` on Python 3.11 drops a cancellation of the caller that arrives in
// the loop iteration in which the awaited call completes: the call returns normally and
// the caller's `task.cancel()` (or an enclosing `asyncio.timeout`) is gone. Every
// deadline in this library goes through `with_deadline`, built on `asyncio.timeout`:
// the awaited call runs in the caller's own task, ends by the deadline with
// `TimeoutError`, and a cancellation of the caller always propagates as
// `CancelledError`.
#pragma once

#include "runtime/coro.h"

namespace vt {

// `async with asyncio.timeout(timeout): return await awaitable`, then the check of
// `raise_if_cancel_requested` when the call returned. `timeout` is a number of seconds or
// None (no deadline); an int too large for a float means no deadline.
task<nb::object> with_deadline(nb::object awaitable, nb::object timeout);

// The limit as given, except that an int too large for a float is None: a limit no run
// reaches, rather than the OverflowError of converting it to float seconds.
nb::object unbounded_if_too_large(nb::object timeout);

// For a failure caught after an SDK call begun with `before = cancel_requests()`: when the
// call swallowed a cancellation of the caller (the task gained a request that nothing
// collected), a CancelledError whose context is the failure; otherwise the failure as it
// is (also when it is invalid or not an ordinary error).
nb::object cancellation_instead(nb::object failure, Py_ssize_t before);

// Adds the task `running` to the set `holder` and takes it out when it ends, marking its
// outcome as seen: a task nobody waits for any more (a clean-up that outlives its caller)
// is neither collected while it runs nor reported as "exception was never retrieved".
void keep_until_done(nb::object holder, nb::object running);

// How many cancellation requests the current task has that nothing collected
// (`asyncio.current_task().cancelling()`); 0 outside a task.
Py_ssize_t cancel_requests();

// Some SDK calls catch the caller's cancellation and return a result (or fail). Called
// after such a call with the count taken before it: when the task gained a request that
// nothing collected, raise CancelledError instead of going on with the outcome.
void raise_if_cancel_requested(Py_ssize_t before);

}  // namespace vt
