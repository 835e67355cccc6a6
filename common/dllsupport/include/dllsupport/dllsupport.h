// The DLL support code, in one include.
#pragma once

#include <dllsupport/dllentry.h>
#include <dllsupport/dllversion.h>
#include <dllsupport/filemapping.h>
#include <dllsupport/mutexlock.h>
#include <dllsupport/syserror.h>
#include <dllsupport/systemlibraries.h>
#include <dllsupport/workerthread.h>
