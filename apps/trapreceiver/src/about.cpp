/*
 * Fills in the about box's description and hands it to the shared AboutBox base: the object name,
 * the title, the drawn picture, two pages with rich-text bodies, a fixed 380 by 200 size and the
 * tool-window flag.
 */
#include "about.h"

#include "images.h"

namespace {

qvabout::AboutDescription Description() {
    qvabout::AboutDescription d;
    d.objectName = QStringLiteral("TAboutBox");
    d.title = QStringLiteral("About Quorvix Pealix");
    d.picture = pealix::AboutPicture();
    // Each page has its tab title, an empty second field, -1 and an HTML body.
    d.pages = {{QStringLiteral("About"),
                {},
                -1,
                QStringLiteral("<b>Quorvix Pealix</b><br>"
                               "SNMP trap and notification console<br>"
                               "Part of the Quorvix SNMP tool suite<br>"
                               "Copyright &copy; the Quorvix developers")},
               {QStringLiteral("Contact"),
                {},
                -1,
                QStringLiteral("Quorvix SNMP tool suite<br>"
                               "Questions and reports: the project's issue tracker<br>"
                               "Documentation: README of the suite")}};
    d.size = QSize(380, 200);
    d.toolWindow = true;
    return d;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : qvabout::AboutBox(Description(), parent) {}
