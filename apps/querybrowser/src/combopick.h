// An editable combo box whose click handler runs only when the user picks
// an item from its list (or the form commits it on Enter itself).
#pragma once

#include <QComboBox>
#include <QLineEdit>

#include <utility>

namespace treelume {

// Runs `onPick` on the box's `activated`. Qt would also "pick" a history
// item whose text was typed when the focus leaves the box; that path is cut.
template <typename Fn>
void ConnectPick(QComboBox* box, QObject* context, Fn&& onPick) {
    QObject::connect(box, &QComboBox::activated, context, std::forward<Fn>(onPick));
    if (QLineEdit* edit = box->lineEdit()) QObject::disconnect(edit, &QLineEdit::editingFinished, box, nullptr);
}

}  // namespace treelume
