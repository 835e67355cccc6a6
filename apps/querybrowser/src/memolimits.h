// The capacity of the main window's results memo, in lines and in
// characters: which old lines go when new ones arrive.
#pragma once

#include <QStringList>

#include <stdint.h>

#include <functional>

namespace treelume {

struct MemoLimits {
    int lines;          // the most lines the memo holds
    int64_t chars;      // the most characters, each line with its break
    int dropLines;      // the oldest lines a full memo gives up at once
};

// Lines to delete from the front of the memo and of the pending lines.
struct MemoDrops {
    int memoLines = 0;
    qsizetype pendingLines = 0;
};

// The memo holds `memoLines` lines of `memoChars` characters; `pending` are
// added in order. Before a line goes in that would take the memo past
// `limits` (lines or characters), the memo gives up its `dropLines` oldest
// lines, again until the line fits or nothing is left: the memo's own lines
// first, then pending lines already added. `memoLineChars` answers the
// characters of the memo's next oldest line (its break included), a line
// further on each call. A line longer than the whole capacity still goes in.
MemoDrops PlanMemoDrops(int memoLines, int64_t memoChars, const QStringList& pending, const MemoLimits& limits,
                        const std::function<int64_t()>& memoLineChars);

}  // namespace treelume
