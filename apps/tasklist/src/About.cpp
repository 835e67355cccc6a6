/*
 * Builds a fixed-size About dialog with three tabs: product and licensee facts, a contact text
 * with a framed logo, and a licence text. It fills the licensee labels and the OS version from the
 * registry, and the memory label from the memory status. While the dialog is shown, a separate
 * thread moves a small icon about one pixel per step along the left margin and the strip below the
 * tabs. Each step hands the new position to the UI thread through a blocking queued call. FormShow
 * starts the thread with limits measured from the laid-out widgets; hiding, OK and destruction
 * stop it by flag and message, never by joining. The thread holds a shared pointer to itself until
 * a queued end notice runs on the UI thread.
 */
#include "About.h"

#include <registry/winreg.h>

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/utsname.h>

namespace {

// Count of icon threads started and not yet ended. Create raises it before CreateThread, so the
// thread's decrement in ThreadDone can never come first.
std::atomic<int> g_runningThreads{0};

// For asserts: the box and everything that touches it live on the UI thread.
[[maybe_unused]] bool OnUiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The icon moves one pixel per step, so a 5-pixel margin in the window colour paints over the edge
// the icon just left.
constexpr int kBorder = 5;   // the drawing bitmap's margin that wipes the trail

const char* const kContactLines =
    "Quorvix SNMP tool suite\n"
    "\n"
    "Questions, reports and patches: see the README of the sources,\n"
    "which says where the project lives and how to reach its developers.";

const char* const kLicenceText =
    "This program is part of the Quorvix SNMP tool suite.\n"
    "\n"
    "You may use, copy and change it under the terms that come with the\n"
    "sources of the suite. It is provided as it is, without warranty of\n"
    "any kind; the developers are not liable for any damage that comes\n"
    "from its use.";

// A registry text read into a 255-byte buffer, taken within the bytes the
// call returned (whatever their type, with or without an end zero).
QString ReadRegText(HKEY key, const char* value) {
    char buf[255];
    DWORD size = sizeof buf;
    DWORD type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
        ERROR_SUCCESS)
        return {};
    // The call may report more bytes than the buffer holds; the size is clamped before any bytes
    // are read.
    size = std::min<DWORD>(size, sizeof buf);
    // strnlen stops at the first zero within those bytes: "abc" stored with its end zero (size 4)
    // gives 3 characters, and text without a zero takes all of them.
    return QString::fromUtf8(buf, static_cast<qsizetype>(strnlen(buf, size)));
}

// Matches ProductType case-insensitively; the leading and trailing blanks set the product apart
// from the version and build text. An unknown type comes back unchanged.
QString ProductText(const QString& type) {
    struct Kind {
        const char* type;
        const char* text;
    };
    for (Kind k : {Kind{"WinNT", " Workstation "}, Kind{"ServerNT", " Server "},
                   Kind{"LanmanNT", " Advanced server "}})
        if (type.compare(k.type, Qt::CaseInsensitive) == 0) return k.text;
    return type;
}

// Starting text of the version label. It stays only when ReadSystemInfo returns early, because the
// version query failed or the key would not open.
QString DesignedVersionText() {
    utsname u{};
    uname(&u);
    return QString("Running on Linux ") + u.release;
}

QPixmap LogoPixmap() {
    QPixmap logo(96, 48);
    logo.fill(QColor(0x1f, 0x4e, 0x79));
    QPainter p(&logo);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(logo.rect(), Qt::AlignCenter, "Quorvix");
    return logo;
}

}  // namespace

// A 32×32 transparent icon: a rounded square inset by one pixel, with three 18×3 bars at y 8, 14
// and 20.
QPixmap AppIconPixmap() {
    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x4e, 0x79));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    p.setBrush(QColor(0xf2, 0xa9, 0x00));
    for (int row = 0; row < 3; ++row) p.drawRect(7, 8 + row * 6, 18, 3);
    return icon;
}

// No handles are passed, so WAIT_OBJECT_0 means input is waiting in this thread's queue. Returns 1
// for a message, 0 on time-out and -1 on any other result, which Animate treats as an end.
int WaitForThreadMessage(DWORD milliseconds) {
    switch (MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT)) {
    case WAIT_OBJECT_0: return 1;
    case WAIT_TIMEOUT: return 0;
    default: return -1;
    }
}

// ---- The icon thread -----------------------------------------------------------

TMoveIcon::TMoveIcon(TAboutBox* box, const Limits& limits)
    : limits_(limits),
      rect_(limits.x0, limits.y0, limits.width, limits.height),
      bridge_(new QObject),
      box_(box) {}

TMoveIcon::~TMoveIcon() = default;

// Must run on the UI thread: bridge_ is created here, and calls queued on it run on that thread.
// The self-hold is set before the thread starts, so the object outlives the box's pointer. If
// CreateThread fails, the count, hold and bridge are undone and null is returned, so the box runs
// without an animation.
std::shared_ptr<TMoveIcon> TMoveIcon::Create(TAboutBox* box, const Limits& limits) {
    assert(OnUiThread());
    std::shared_ptr<TMoveIcon> t(new TMoveIcon(box, limits));
    // Set up first, then start: the thread holds itself until it ends.
    t->self_ = t;
    g_runningThreads.fetch_add(1);
    HANDLE h = CreateThread(nullptr, 0, &TMoveIcon::Execute, t.get(), 0, &t->threadId_);
    if (!h) {
        g_runningThreads.fetch_sub(1);
        t->self_.reset();
        delete t->bridge_;
        t->bridge_ = nullptr;
        t->ended_ = true;
        return nullptr;
    }
    // The thread is never joined, so its handle is not kept.
    CloseHandle(h);
    return t;
}

int TMoveIcon::RunningThreads() { return g_runningThreads.load(); }

// The flag is set before the message is posted, so a step already waiting on the UI thread draws
// nothing, and the message wakes the wait at once.
void TMoveIcon::Stop() {
    terminated_.store(true);
    PostThreadMessageA(threadId_, kStopMessage, 0, 0);
}

// Posted to the thread, which draws at the current spot without stepping.
void TMoveIcon::Redraw() { PostThreadMessageA(threadId_, kRedrawMessage, 0, 0); }

DWORD WINAPI TMoveIcon::Execute(LPVOID self) {
    auto* t = static_cast<TMoveIcon*>(self);
    t->Animate();
    t->ThreadDone();
    return 0;
}

// Time spent waiting is added up until it passes 15 ms; then the icon is drawn and moved one step.
// Each wait is half the remaining time, at least 1 ms. From 0 the waits run about 7, 4, 2, 1, 1
// ms, so a step comes about every 16 ms. A stop message, the flag or a failed wait ends the loop.
void TMoveIcon::Animate() {
    prctl(PR_SET_NAME, kThreadName);
    // Where the user may not raise it, the thread runs as it is.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    constexpr ULONGLONG kStepMs = 15;
    ULONGLONG gathered = 0;
    for (;;) {
        const ULONGLONG before = GetTickCount64();
        if (gathered <= kStepMs) {
            DWORD wait = static_cast<DWORD>(std::max<ULONGLONG>(1, (kStepMs - gathered) / 2));
            int r = WaitForThreadMessage(wait);
            if (terminated_.load() || r < 0) return;
            if (r == 1) {
                MSG msg;
                while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    if (msg.message == kStopMessage) return;
                    if (msg.message == kRedrawMessage) {
                        if (terminated_.load()) return;
                        DrawIcon();
                    }
                }
            }
        }
        gathered += GetTickCount64() - before;
        if (gathered > kStepMs) {
            gathered = 0;
            if (terminated_.load()) return;
            // The current position is drawn before Step advances it, so the first draw is at (x0,
            // y0).
            DrawIcon();
            Step();
        }
    }
}

// Traces an L back and forth: down the left column to bottom, right to the right limit, back left
// to x0, then up to y0. Each limit test uses >= or <=, so the icon turns as it touches a limit.
void TMoveIcon::Step() {
    switch (direction_) {
    case Direction::Down:
        rect_.translate(0, 1);
        if (rect_.y() + rect_.height() >= limits_.bottom) direction_ = Direction::Right;
        break;
    case Direction::Right:
        rect_.translate(1, 0);
        if (rect_.x() + rect_.width() >= limits_.right) direction_ = Direction::Left;
        break;
    case Direction::Left:
        rect_.translate(-1, 0);
        if (rect_.x() <= limits_.x0) direction_ = Direction::Up;
        break;
    case Direction::Up:
        rect_.translate(0, -1);
        if (rect_.y() <= limits_.y0) direction_ = Direction::Down;
        break;
    }
}

// The point is copied because Step changes rect_ on this thread next. The blocking call waits for
// the UI thread, so the UI thread must never wait for this thread; Stop only posts.
void TMoveIcon::DrawIcon() {
    // Runs on the UI thread while this thread waits; a stopped thread's
    // step draws nothing.
    const QPoint at = rect_.topLeft();
    QMetaObject::invokeMethod(
        bridge_,
        [this, at] {
            assert(OnUiThread());
            if (!terminated_.load() && box_) box_->PlaceIcon(at);
        },
        Qt::BlockingQueuedConnection);
}

// self_ moves into the queued call, so the object lives until the notice has run on the UI thread,
// and its last hold goes when that call is destroyed. The bridge is deleted later, after the call
// queued on it has run.
void TMoveIcon::ThreadDone() {
    std::shared_ptr<TMoveIcon> self = std::move(self_);
    QObject* bridge = bridge_;
    ended_.store(true);
    g_runningThreads.fetch_sub(1);
    // The end notice: the box forgets the thread, and the last hold goes.
    QMetaObject::invokeMethod(
        bridge,
        [self, bridge] {
            assert(OnUiThread());
            if (self->box_) self->box_->IconThreadDone(self.get());
            bridge->deleteLater();
        },
        Qt::QueuedConnection);
}

// ---- The box ----------------------------------------------------------------------

TAboutBox::TAboutBox(QWidget* parent, VersionQuery version)
    : QDialog(parent), version_(std::move(version)) {
    // With no version query given, GetVersionExA is used; tests can supply their own.
    if (!version_) version_ = [](LPOSVERSIONINFOA info) { return GetVersionExA(info); };
    setWindowTitle("About Quorvix Taskory");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(480, 400);
    // The pages come first, because FormCreate fills labels that BuildPages creates.
    BuildPages();
    FormCreate();
}

TAboutBox::~TAboutBox() { FormDestroy(); }

void TAboutBox::BuildPages() {
    ImageApp = new QLabel(this);
    ImageApp->setGeometry(12, 12, 32, 32);

    AboutPageControl = new QTabWidget(this);
    AboutPageControl->setGeometry(56, 12, 412, 330);
    AboutPageControl->setUsesScrollButtons(false);   // tabs keep their full captions
    TabSheet1 = new QWidget;
    auto label = [this](const QString& text, int y, int h = 18) {
        auto* l = new QLabel(text, TabSheet1);
        l->setGeometry(12, y, 380, h);
        return l;
    };
    LabelAppName = label("Quorvix Taskory  V 3.0", 12, 22);
    QFont bold = LabelAppName->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 2);
    LabelAppName->setFont(bold);
    LabelAppOtherStuff = label("For Windows 95 and Windows 98", 38);
    LabelOwnership1 = label("Part of the Quorvix SNMP tool suite.", 62);
    LabelOwnership2 = label("Written by the Quorvix developers.", 80);
    LabelLicence = label("This product is licensed to:", 110);
    LabelRegisteredOwner = label("", 130);
    LabelRegisteredOrganization = label("", 148);
    auto* line = new QFrame(TabSheet1);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(12, 176, 380, 4);
    LabelVersion = label(DesignedVersionText(), 190);
    Label8 = label("Physical Memory Available to Windows:", 220);
    LabelPhysMemory = label("", 238);

    TabSheet2 = new QWidget;
    ContactMemo = new QPlainTextEdit(kContactLines, TabSheet2);
    ContactMemo->setReadOnly(true);
    ContactMemo->setGeometry(8, 8, 390, 180);
    Panel1 = new QWidget(TabSheet2);
    Panel1->setGeometry(8, 196, 390, 90);
    Panel2 = new QFrame(Panel1);
    static_cast<QFrame*>(Panel2)->setFrameShape(QFrame::Panel);
    static_cast<QFrame*>(Panel2)->setFrameShadow(QFrame::Sunken);
    Image1 = new QLabel(Panel2);
    Image1->setScaledContents(true);
    Image1->setPixmap(LogoPixmap());

    TabSheet4 = new QWidget;
    LicenceMemo = new QPlainTextEdit(kLicenceText, TabSheet4);
    LicenceMemo->setReadOnly(true);
    LicenceMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LicenceMemo->setGeometry(8, 8, 390, 280);

    AboutPageControl->addTab(TabSheet1, "About ...");
    AboutPageControl->addTab(TabSheet2, "Contact");
    AboutPageControl->addTab(TabSheet4, "License Agreement");
    connect(AboutPageControl, &QTabWidget::currentChanged, this, &TAboutBox::AboutPageControlChange);

    OkButton = new QPushButton("O&K", this);
    OkButton->setGeometry(388, 356, 80, 28);
    OkButton->setDefault(true);
    connect(OkButton, &QPushButton::clicked, this, &TAboutBox::OkButtonClick);

    // The moving icon stays hidden until the first PlaceIcon shows it.
    iconPicture_ = new QLabel(this);
    iconPicture_->hide();
}

void TAboutBox::FormCreate() {
    iconThread_.reset();
    owner_.clear();
    organization_.clear();
    ReadSystemInfo();
    LabelLicence->setText("This product is licensed to:");
    LabelRegisteredOwner->setText(owner_.isEmpty() ? "Unknown" : owner_);
    LabelRegisteredOrganization->setText(organization_.isEmpty() ? "Unknown" : organization_);
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof ms;
    GlobalMemoryStatus(&ms);
    QLocale locale = QLocale::system();
    // Turns group separators on whatever the system locale says, so large KB counts are grouped.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    LabelPhysMemory->setText(locale.toString(static_cast<qulonglong>(ms.dwTotalPhys / 1024)) + " KB");
    const QPixmap logo = LogoPixmap();
    // The logo is shrunk for denser screens: at 192 dpi the 96×48 logo becomes 48×24. The max
    // guards against dividing by zero.
    const int ppi = std::max(1, logicalDpiY());
    Image1->resize(logo.width() * 96 / ppi, logo.height() * 96 / ppi);
    // The drawing bitmap: the icon with a margin of the box's colour.
    const QPixmap icon = AppIconPixmap();
    // With a 32×32 icon the drawing bitmap is 42×42, which also becomes the icon label's size.
    QPixmap drawing(icon.width() + 2 * kBorder, icon.height() + 2 * kBorder);
    drawing.fill(palette().color(QPalette::Window));
    QPainter(&drawing).drawPixmap(kBorder, kBorder, icon);
    iconPicture_->setPixmap(drawing);
    iconPicture_->resize(drawing.size());
}

void TAboutBox::ReadSystemInfo() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // If the query fails, the labels keep "Unknown" and the uname text.
    if (!version_(&info)) return;
    const char* keyPath = info.dwPlatformId == VER_PLATFORM_WIN32_NT
                              ? "SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion"
                              : "SOFTWARE\\MICROSOFT\\Windows\\CurrentVersion";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    owner_ = ReadRegText(key, "RegisteredOwner");
    organization_ = ReadRegText(key, "RegisteredOrganization");
    RegCloseKey(key);
    // Only the low 16 bits are shown: 0x04000565 gives build 1381.
    const QString build = QString::number(info.dwBuildNumber & 0xFFFF);
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        QString product;
        HKEY options = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions",
                          0, KEY_READ, &options) == ERROR_SUCCESS) {
            product = ProductText(ReadRegText(options, "ProductType"));
            RegCloseKey(options);
        }
        LabelVersion->setText(QString("Running on Windows NT %1.%2%3 (Build %4)")
                                  .arg(info.dwMajorVersion)
                                  .arg(info.dwMinorVersion)
                                  .arg(product, build));
    } else {
        LabelVersion->setText(QString("Running on Windows 95 %1.%2 (Build %3)")
                                  .arg(info.dwMajorVersion)
                                  .arg(info.dwMinorVersion)
                                  .arg(build));
    }
}

// With the tab widget at x 56, y 12 and height 330, a 42-pixel icon and a 400-pixel box: x0 = 28 −
// 21 = 7, y0 = 12, right = 388 − 7 = 381. The strip below the tabs is 58 high, so bottom = 400 −
// (29 − 21) = 392, centring the icon in that strip.
TMoveIcon::Limits TAboutBox::MeasureLimits() const {
    TMoveIcon::Limits l;
    const QRect pc = AboutPageControl->geometry();
    l.width = iconPicture_->width();
    l.height = iconPicture_->height();
    l.x0 = pc.left() / 2 - l.width / 2;
    l.y0 = pc.top();
    l.right = OkButton->x() - l.x0;
    const int clientHeight = height();
    l.bottom = clientHeight - ((clientHeight - pc.top() - pc.height()) / 2 - l.height / 2);
    return l;
}

void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show and hide events come from the window system; only show() and hide() calls
    // start or stop the animation.
    if (!event->spontaneous()) FormShow();
}

void TAboutBox::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (!event->spontaneous()) FormHide();
}

void TAboutBox::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    // Repaints that placing the icon caused post nothing, or each step
    // would ask for the next.
    const QRegion foreign = event->region() - ownDamage_;
    ownDamage_ = QRegion();
    if (!foreign.isEmpty()) FormPaint();
}

void TAboutBox::FormShow() {
    // Each show starts on the first tab with a fresh thread. The icon stays hidden until that
    // thread's first step, and no animation runs if Create returned null.
    AboutPageControl->setCurrentWidget(TabSheet1);
    StopIconThread();
    iconPicture_->hide();
    iconThread_ = TMoveIcon::Create(this, MeasureLimits());
}

void TAboutBox::FormPaint() {
    if (iconThread_) iconThread_->Redraw();
}

void TAboutBox::FormHide() { StopIconThread(); }
void TAboutBox::FormDestroy() { StopIconThread(); }

void TAboutBox::OkButtonClick() {
    StopIconThread();
    close();
}

// Drops the box's hold without waiting; the thread object lives on through its self-hold until its
// end notice.
void TAboutBox::StopIconThread() {
    if (!iconThread_) return;
    iconThread_->Stop();
    iconThread_.reset();
}

void TAboutBox::IconThreadDone(TMoveIcon* thread) {
    // The notice of an earlier, already stopped thread can come after a new show; only the current
    // thread is forgotten.
    if (iconThread_.get() == thread) iconThread_.reset();
}

void TAboutBox::PlaceIcon(QPoint at) {
    // Both the old and the new geometry count as the box's own damage, so the repaints this move
    // causes are not taken for outside ones.
    ownDamage_ += iconPicture_->geometry();
    iconPicture_->move(at);
    ownDamage_ += iconPicture_->geometry();
    // Raised so the icon stays above the tab widget it passes.
    iconPicture_->raise();
    iconPicture_->show();
}

QPoint TAboutBox::IconPosition() const { return iconPicture_->pos(); }
bool TAboutBox::IconShown() const { return iconPicture_->isVisible(); }

// Runs only on the contact tab: it sets Panel2 to the logo plus a 3-pixel frame and fits Panel1's
// height to it. At 96 dpi Panel2 is 102×54 and Panel1 390×60, so Panel2 lands at (144, 3).
void TAboutBox::AboutPageControlChange() {
    if (AboutPageControl->currentWidget() != TabSheet2) return;
    Image1->move(3, 3);
    Panel2->resize(Image1->width() + 6, Image1->height() + 6);
    Panel1->resize(Panel1->width(), Panel2->height() + 6);
    Panel2->move(std::abs(Panel1->width() - Panel2->width()) / 2,
                 std::abs(Panel1->height() - Panel2->height()) / 2);
}
