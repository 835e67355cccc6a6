// The browser's editable combo boxes with a history list: a click handler
// that runs only when the user picks an item from the list (or the form
// commits it on Enter itself), and the history read and replaced whole.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStringList>

#include <utility>

namespace treelume {

// Runs `onPick` on the box's `activated`. Qt would also "pick" a history
// item whose text was typed when the focus leaves the box; that path is cut.
template <typename Fn>
void ConnectPick(QComboBox* box, QObject* context, Fn&& onPick) {
    QObject::connect(box, &QComboBox::activated, context, std::forward<Fn>(onPick));
    if (QLineEdit* edit = box->lineEdit()) QObject::disconnect(edit, &QLineEdit::editingFinished, box, nullptr);
}

// The items of the box's list, in order.
inline QStringList ComboItems(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

// Replaces the list without touching the text the box shows.
inline void SetComboItems(QComboBox* box, const QStringList& items) {
    const QString text = box->currentText();
    const QSignalBlocker block(box);
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(-1);
    box->setEditText(text);
}

}  // namespace treelume
