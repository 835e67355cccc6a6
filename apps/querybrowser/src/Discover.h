// The discovery window: finds SNMP agents in a range of IPv4 addresses and
// lists one row per reply; a double click asks the main window for an
// information window on the row's agent.
#pragma once

#include <QString>
#include <QWidget>

namespace treelume {

class TFormDiscover : public QWidget {
    Q_OBJECT
public:
    explicit TFormDiscover(QWidget* parent = nullptr);
    ~TFormDiscover() override;

    // Set only while the window asks the main window for an information
    // window on the selected row's agent.
    bool Asking() const { return asking_; }
    // The "System Address" text of the selected row; empty without one.
    QString SelectedSystemAddress() const;

private:
    bool asking_ = false;
};

// The program-wide discovery window; null before ProgramStart makes it and
// after it is destroyed.
extern TFormDiscover* FormDiscover;

}  // namespace treelume
