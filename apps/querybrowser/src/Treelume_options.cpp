// The main window's MIB tree, options, agent history, settings and exit.
#include "Treelume.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTreeWidget>

#include <vector>

#include <qtbridge/messageboxport.h>
#include <qtbridge/screenfit.h>
#include <registry/inifile.h>

#include <mibkit.h>

#include "combopick.h"
#include "about.h"

namespace treelume {
namespace {

// Window position and options are kept under kStartup, and the agent in use and its history under
// kFavorites.
constexpr char kStartup[] = "Startup";
constexpr char kFavorites[] = "Favorites";

// A stored boolean is true when the lowest byte of its number is not 0.
bool ReadFlag(const TRegIniFile& ini, const char* ident, bool def) {
    // The default goes in as 1 or 0, so it passes the same test. For example, a stored 256 reads
    // as false and 257 as true.
    return (ini.ReadInteger(kStartup, ident, def ? 1 : 0) & 0xFF) != 0;
}

std::string NodeName(HMBKNODE node) {
    char name[101] = {};
    // Room is one less than the buffer, so the zero-filled last byte always ends the string. A
    // failed lookup gives an empty name.
    DWORD length = 100;
    if (!MbkGetNodeString(node, MBK_ATTR_NAME, &length, name)) return {};
    return name;
}

}  // namespace

// Rebuilds the tree depth first. Each node is placed under the item last made one level up. The
// walk goes to a node's child, else to its next sibling, else climbs the parents until one has a
// sibling.
void TFormTL32::FillMibTree() {
    MibTreeView->clearSelection();
    MibTreeView->clear();
    MibTreeView->setRootIsDecorated(true);
    // A null name gives the starting node. Without one, the tree shows a single placeholder line.
    HMBKNODE node = MbkMapStrToNode(nullptr);
    if (!node) {
        MibTreeView->addTopLevelItem(new QTreeWidgetItem(QStringList(QStringLiteral("No MIB modules loaded."))));
        return;
    }
    // The last item made at each depth; grows with the tree.
    std::vector<QTreeWidgetItem*> atDepth(2, nullptr);
    // Depth starts at 1, so atDepth[0] stays null and first-level items become top-level items.
    // previous is the depth of the item placed before this one.
    size_t depth = 1, previous = 0;
    for (;;) {
        auto* item = new QTreeWidgetItem(QStringList(QString::fromStdString(NodeName(node))));
        if (atDepth.size() <= depth) atDepth.resize(depth + 1, nullptr);
        // Going down, the parent is the last item one level up; otherwise the new item shares the
        // parent of the item last made at its depth. Trace: A at 1 is top level, its child B at 2
        // goes under A, and B's sibling C (previous 3, depth 2) gets B's parent, A.
        QTreeWidgetItem* parent = previous < depth ? atDepth[depth - 1] : (atDepth[depth] ? atDepth[depth]->parent() : nullptr);
        if (parent) {
            parent->addChild(item);
        } else {
            MibTreeView->addTopLevelItem(item);
        }
        atDepth[depth] = item;

        // remembered climbs the parents while looking for a sibling; node is only replaced once
        // the next node to add is found.
        HMBKNODE remembered = node;
        previous = depth;
        // Depth assumes a child comes next; the sibling and parent steps below each take one level
        // back off.
        ++depth;
        if (HMBKNODE child = MbkFindNodeChild(remembered)) {
            node = child;
            continue;
        }
        for (;;) {
            if (HMBKNODE next = MbkFindNodeNextSibling(remembered)) {
                previous = depth;
                --depth;
                node = next;
                break;
            }
            HMBKNODE up = MbkFindNodeParent(remembered);
            // A node with no parent left to climb to ends the walk with the whole tree built.
            if (!up) return;
            previous = depth;
            --depth;
            remembered = up;
        }
    }
}

// The addresses and community are stored even when the retry or timeout field is invalid. In that
// case ReadPolicy shows the error and neither entity gets new settings.
void TFormTL32::ButtonApplyOptionsClick() {
    entity_.agentAddress = ComboBoxRSnmpAgent->currentText().toStdString();
    WriteResult("Remote IP: " + entity_.agentAddress);
    entity_.managerAddress = EditManager->text().toStdString();
    WriteResult("Local IP: " + entity_.managerAddress);
    entity_.communityOctets = EditCommunity->text().toStdString();
    std::optional<EntityPolicy> p = ReadPolicy();
    if (!p) return;
    // The same retry count and timeout go to both the manager and the agent entity.
    SnmpSetRetry(entity_.managerEntity, p->retry);
    SnmpSetTimeout(entity_.managerEntity, p->timeout);
    SnmpSetRetry(entity_.agentEntity, p->retry);
    SnmpSetTimeout(entity_.agentEntity, p->timeout);
    SnmpSetRetransmitMode(SNMPAPI_ON);
}

QStringList TFormTL32::AgentHistory() const { return ComboItems(ComboBoxRSnmpAgent); }

void TFormTL32::SetAgentBoxItems(const QStringList& items) { SetComboItems(ComboBoxRSnmpAgent, items); }

// Puts the agent used before at the front of the history unless it is listed already, then cuts
// the list to kAgentHistoryItems, dropping the oldest. After that the chosen text becomes the
// current agent and is contacted.
void TFormTL32::ComboBoxRSnmpAgentClick() {
    SetState(kNotContacted);
    const QString text = ComboBoxRSnmpAgent->currentText();
    entity_.agentAddress = text.toStdString();
    QStringList history = AgentHistory();
    const QString previous = QString::fromStdString(currentAgent_);
    // The match is case sensitive, so "Host" and "host" are kept as two entries.
    if (!history.contains(previous, Qt::CaseSensitive)) {
        history.prepend(previous);
        while (history.size() > kAgentHistoryItems) history.removeLast();
        SetAgentBoxItems(history);
    }
    currentAgent_ = text.toStdString();
    SpeedButtonContactClick();
}

void TFormTL32::ComboBoxRSnmpAgentKeyPress(char& key) {
    // Only a carriage return picks the agent; any other key passes through unchanged, and the
    // handled one is cleared to 0.
    if (key != '\r') return;
    ComboBoxRSnmpAgentClick();
    key = 0;
}

// Missing entries take the defaults shown. Retransmits and timeout stay text here and are only
// checked as numbers when a session opens or options are applied.
void TFormTL32::LoadSettings() {
    TRegIniFile ini(kSettingsKey);
    // The size is the form's own; only the position is stored.
    qtbridge::PlaceWindow(*this, {ini.ReadInteger(kStartup, "Left", 20), ini.ReadInteger(kStartup, "Top", 20),
                                  width(), height()});
    EditRetransmit->setText(QString::fromStdString(ini.ReadString(kStartup, "Retransmits", "4")));
    EditTimeout->setText(QString::fromStdString(ini.ReadString(kStartup, "Timeout", "500")));
    EditCommunity->setText(QString::fromStdString(ini.ReadString(kStartup, "Community", "zarden")));
    CheckBoxBrowseAll->setChecked(ReadFlag(ini, "Browse all", false));
    CheckBoxExitConfirmation->setChecked(ReadFlag(ini, "Exit confirmation", true));
    RadioButtonPollNo->setChecked(ReadFlag(ini, "Info forms polling no", false));
    RadioButtonPollYes->setChecked(ReadFlag(ini, "Info forms polling yes", true));
    EditPingHost->setText(QString::fromStdString(ini.ReadString(kStartup, "Ping host", "127.0.0.1")));
    // The Polling menu mark follows the Yes radio button.
    Polling1->setChecked(RadioButtonPollYes->isChecked());

    // Entry 0 is the agent shown in the box; entries 1 to kAgentHistoryItems are the history.
    const QString agent = QString::fromStdString(ini.ReadString(kFavorites, "0", "127.0.0.1"));
    ComboBoxRSnmpAgent->setEditText(agent);
    currentAgent_ = agent.toStdString();
    QStringList history;
    for (int i = 1; i <= kAgentHistoryItems; ++i) {
        QString item = QString::fromStdString(ini.ReadString(kFavorites, std::to_string(i), ""));
        // Empty and repeated entries are skipped, so the history can come back shorter than the
        // stored list.
        if (!item.isEmpty() && !history.contains(item, Qt::CaseSensitive)) history << item;
    }
    SetAgentBoxItems(history);
}

void TFormTL32::SaveSettings() {
    TRegIniFile ini(kSettingsKey);
    auto text = [&](const char* ident, const QString& value) { ini.WriteString(kStartup, ident, value.toStdString()); };
    auto flag = [&](const char* ident, bool on) { ini.WriteString(kStartup, ident, on ? "1" : "0"); };
    // Only the window position is stored; LoadSettings keeps the form's own size.
    ini.WriteString(kStartup, "Top", std::to_string(y()));
    ini.WriteString(kStartup, "Left", std::to_string(x()));
    text("SNMP Manager", EditManager->text());
    text("Retransmits", EditRetransmit->text());
    text("Timeout", EditTimeout->text());
    text("Community", EditCommunity->text());
    flag("Browse all", CheckBoxBrowseAll->isChecked());
    flag("Exit confirmation", CheckBoxExitConfirmation->isChecked());
    flag("Info forms polling no", RadioButtonPollNo->isChecked());
    flag("Info forms polling yes", RadioButtonPollYes->isChecked());
    text("Ping host", EditPingHost->text());
    // Entry 0 gets the box's text, and the history takes entries from 1 up, matching what
    // LoadSettings reads.
    ini.WriteString(kFavorites, "0", ComboBoxRSnmpAgent->currentText().toStdString());
    const QStringList history = AgentHistory();
    for (qsizetype i = 0; i < history.size(); ++i)
        ini.WriteString(kFavorites, std::to_string(i + 1), history[i].toStdString());
}

void TFormTL32::FormCloseQuery(bool& canClose) {
    // Closing is allowed unless exit confirmation is on and the question is answered no.
    canClose = true;
    if (CheckBoxExitConfirmation->isChecked())
        canClose = qtbridge::MessageBoxPort::Current().Question(this, QLatin1String(kTitle),
                                                                QStringLiteral("Close Treelume?"));
}

// A close from the window frame goes through the same confirmation as Exit.
void TFormTL32::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Goes through close(), so closeEvent asks for confirmation here as well.
void TFormTL32::Exit1Click() { close(); }

void TFormTL32::About1Click() {
    // With no about box this does nothing; otherwise it is shown, raised and focused.
    if (!AboutBox) return;
    AboutBox->show();
    AboutBox->raise();
    AboutBox->activateWindow();
}

}  // namespace treelume
