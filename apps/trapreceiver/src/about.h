// The about box, shown modeless by the tray's "&About ..." and as the
// start-up splash. OK (or Escape) closes it.
#pragma once

#include <aboutbox/aboutbox.h>

// A resizable tool window, off the task list.
class TAboutBox : public qvabout::AboutBox {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);
};
