// The Win32 stand-in of the suite: everything a module of ours takes from
// the Windows kernel and window manager, in one include.
#pragma once

#include <win32/types.h>
#include <win32/errors.h>
#include <win32/export.h>
#include <win32/kernel.h>
#include <win32/window.h>
#include <win32/module.h>
