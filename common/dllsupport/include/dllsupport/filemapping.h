// The holder of a file mapping and its view.
#pragma once

#include <win32/windows.h>

class FileMapping {
public:
    FileMapping() = default;
    virtual ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Maps a view of `length` bytes (0: the holder's size) at `offset`; 1 or 0.
    int Map(DWORD access, DWORD offset, DWORD length);

    HANDLE file = INVALID_HANDLE_VALUE;   // INVALID_HANDLE_VALUE: backed by the page file
    bool ownsFile = false;
    void* view = nullptr;
    DWORD size = 0;
    HANDLE mapping = nullptr;   // owned, with the view
};
