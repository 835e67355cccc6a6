// File mapping holder.
#include <dllsupport/filemapping.h>

// Releases the view, the mapping and, only when owned, the file. Map drops any current view and
// maps one of the given length, where 0 means size.
FileMapping::~FileMapping() {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    if (ownsFile && file != INVALID_HANDLE_VALUE && file) CloseHandle(file);
}

int FileMapping::Map(DWORD access, DWORD offset, DWORD length) {
    if (!length) length = size;
    if (view) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    view = MapViewOfFile(mapping, access, 0, offset, length);
    return view != nullptr;
}
