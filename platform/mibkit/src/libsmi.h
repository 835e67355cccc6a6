// libsmi's header, readable from C++.
#pragma once

// libsmi is C: its header names a parameter `class` (smiGetClass), which
// C++ reserves. The parameter is renamed while the header is read.
#define class smi_class_
#include <smi.h>
#undef class
