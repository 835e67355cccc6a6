// The main window's commands that show the discovery window.
#include "Treelume.h"

#include <QAction>
#include <QToolButton>

#include "Discover.h"

namespace treelume {

// Routes the toolbar button and both menu actions to one handler, so all three open the discovery
// window the same way.
void TFormTL32::BindDiscoverHandlers() {
    connect(SpeedButtonDiscover, &QToolButton::clicked, this, [this] { SpeedButtonDiscoverClick(); });
    connect(Discover1, &QAction::triggered, this, [this] { SpeedButtonDiscoverClick(); });
    connect(DiscoverWindow1, &QAction::triggered, this, [this] { SpeedButtonDiscoverClick(); });
}

void TFormTL32::SpeedButtonDiscoverClick() {
    // When no discovery window exists this does nothing; otherwise the window is shown, raised
    // above others and given focus.
    if (!FormDiscover) return;
    FormDiscover->show();
    FormDiscover->raise();
    FormDiscover->activateWindow();
}

}  // namespace treelume
