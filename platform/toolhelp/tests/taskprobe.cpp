// A library that the task-list tests' child loads, so that a module of
// known path shows in its snapshots.
extern "C" __attribute__((visibility("default"))) int TaskProbeAnswer() { return 42; }
