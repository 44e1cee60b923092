// Everything a module file needs: the coroutine bridge, declaration helpers and error
// helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "runtime/args.h"
#include "runtime/coro.h"
#include "runtime/deadline.h"
#include "runtime/decl.h"
#include "runtime/errors.h"
