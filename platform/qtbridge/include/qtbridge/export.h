// Marks a class or function as part of qvqtbridge's interface; the library
// builds with hidden visibility.
#pragma once

#define QTBRIDGE_API __attribute__((visibility("default")))
