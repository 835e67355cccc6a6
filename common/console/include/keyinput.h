// Keys from standard input, whatever it is: a terminal is switched to
// single keys without echo (and back at the end); from a pipe or a file
// every byte is a key. The end of input counts as a key of its own.
#pragma once

class KeyInput {
public:
    static constexpr int kEndOfInput = -1;
    static constexpr int kNoKey = -2;   // nothing to read after all

    KeyInput();
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    // Waits up to `milliseconds` for a key; true when one (or the end of
    // input) can be read at once.
    bool Wait(int milliseconds);
    // The next key, kEndOfInput, or kNoKey.
    int Read();
};
