// The toolkit over the CPython C API that every tidewell module is written with.
#pragma once

#include "capi/args.h"
#include "capi/attrs.h"
#include "capi/awaitable.h"
#include "capi/capsule.h"
#include "capi/companion.h"
#include "capi/dispatch.h"
#include "capi/errors.h"
#include "capi/list.h"
#include "capi/module.h"
#include "capi/ref.h"
#include "capi/text.h"
#include "capi/unpack.h"
