/*
 * Works out how many lines must go, without touching any text. It adds the pending lines one by
 * one to running line and character counts, and counts drops from the memo's front first, then
 * from pending lines already added. memoLineChars is called once for each memo line dropped.
 */
#include "memolimits.h"

#include <cassert>

namespace treelume {

MemoDrops PlanMemoDrops(int memoLines, int64_t memoChars, const QStringList& pending, const MemoLimits& limits,
                        const std::function<int64_t()>& memoLineChars) {
    MemoDrops drops;
    int64_t lines = memoLines;
    int64_t chars = memoChars;
    [[maybe_unused]] qsizetype added = 0;
    auto dropOldest = [&] {
        if (drops.memoLines < memoLines) {
            chars -= memoLineChars();
            ++drops.memoLines;
        } else {
            // `lines` counts what is left: past the memo, only pending lines
            // already added.
            assert(drops.pendingLines < added);
            chars -= pending[drops.pendingLines].size() + 1;
            ++drops.pendingLines;
        }
        --lines;
    };
    for (const QString& line : pending) {
        const int64_t cost = line.size() + 1;
        // Drops come in batches of dropLines. For example, with a 3-line limit, dropLines 2 and a
        // full 3-line memo, two memo lines go and the new line makes 2. The lines > 0 test lets a
        // too-long line into an empty memo instead of looping.
        while (lines > 0 && (lines >= limits.lines || chars + cost > limits.chars))
            for (int i = 0; i < limits.dropLines && lines > 0; ++i) dropOldest();
        ++lines;
        chars += cost;
        ++added;
    }
    return drops;
}

}  // namespace treelume
