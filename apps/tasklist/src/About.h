// The about box: product line, system version, owner, memory, a contact and
// a licence page; while it is shown, a thread of its own (TMoveIcon) glides
// the program's icon round the left and bottom strips of the box.
//
// The icon thread never touches a widget: its limits are measured on the
// UI thread and handed over, and each drawing step is a blocking call into
// the UI thread. The UI thread talks to it only through the two thread
// messages (kStopMessage, kRedrawMessage) and the terminate request, and
// never waits for it.
#pragma once

#include <win32/windows.h>

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QRegion>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TAboutBox;

// The program's icon, drawn here.
QPixmap AppIconPixmap();

// Waits for a message in the calling thread's queue for at most
// `milliseconds`: 1 when one waits, 0 on time-out, -1 on failure.
int WaitForThreadMessage(DWORD milliseconds);

class TMoveIcon {
public:
    static constexpr UINT kStopMessage = WM_USER + 122;     // 1146
    static constexpr UINT kRedrawMessage = WM_USER + 222;   // 1246
    // The thread's name in the process's task list.
    static constexpr const char* kThreadName = "qv-moveicon";

    // Where the icon may run, in the box's client coordinates; the icon's
    // picture (the drawing bitmap) is W by H.
    struct Limits {
        int x0 = 0, y0 = 0;   // start: left edge and top edge
        int right = 0;        // the icon turns back when its right edge reaches it
        int bottom = 0;       // and turns right when its bottom reaches this
        int width = 0, height = 0;
    };

    // Starts the thread at once; it frees itself when it ends. Null when no
    // thread could be started. Call on the UI thread.
    static std::shared_ptr<TMoveIcon> Create(TAboutBox* box, const Limits& limits);
    ~TMoveIcon();

    // Asks the thread to end (message and terminate request); does not wait.
    void Stop();
    // Asks for the icon to be drawn again at its place.
    void Redraw();
    DWORD ThreadId() const { return threadId_; }
    bool Ended() const { return ended_.load(); }
    // Icon threads of the process that have not ended yet.
    static int RunningThreads();

private:
    TMoveIcon(TAboutBox* box, const Limits& limits);
    static DWORD WINAPI Execute(LPVOID self);
    void Animate();
    void Step();
    void DrawIcon();
    void ThreadDone();

    enum class Direction { Down, Right, Left, Up };

    const Limits limits_;
    QRect rect_;                     // the thread's own
    Direction direction_ = Direction::Down;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> ended_{false};
    DWORD threadId_ = 0;
    QObject* bridge_;                // lives on the UI thread until ThreadDone
    QPointer<TAboutBox> box_;        // read on the UI thread only
    std::shared_ptr<TMoveIcon> self_;   // the thread's hold on itself
};

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    using VersionQuery = std::function<BOOL(LPOSVERSIONINFOA)>;

    // `version` answers the system version (the kernel layer's by default).
    explicit TAboutBox(QWidget* parent = nullptr, VersionQuery version = {});
    ~TAboutBox() override;

    void FormCreate();
    void FormShow();
    void FormHide();
    void FormPaint();
    void FormDestroy();
    void OkButtonClick();
    void AboutPageControlChange();
    void TabSheet1Enter() {}
    void ReadSystemInfo();

    // Puts the icon picture at `at` (the icon thread's drawing step).
    void PlaceIcon(QPoint at);
    QPoint IconPosition() const;
    bool IconShown() const;
    TMoveIcon* IconThread() const { return iconThread_.get(); }
    TMoveIcon::Limits MeasureLimits() const;
    // The icon thread ended: forget it when it is ours.
    void IconThreadDone(TMoveIcon* thread);

    QLabel* ImageApp = nullptr;
    QPushButton* OkButton = nullptr;
    QTabWidget* AboutPageControl = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QWidget* TabSheet4 = nullptr;
    QLabel* LabelAppName = nullptr;
    QLabel* LabelAppOtherStuff = nullptr;
    QLabel* LabelOwnership1 = nullptr;
    QLabel* LabelOwnership2 = nullptr;
    QLabel* LabelLicence = nullptr;
    QLabel* LabelRegisteredOwner = nullptr;
    QLabel* LabelRegisteredOrganization = nullptr;
    QLabel* LabelVersion = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* LabelPhysMemory = nullptr;
    QPlainTextEdit* ContactMemo = nullptr;
    QWidget* Panel1 = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* Image1 = nullptr;
    QPlainTextEdit* LicenceMemo = nullptr;

    QString RegisteredOwner() const { return owner_; }
    QString RegisteredOrganization() const { return organization_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void BuildPages();
    void StopIconThread();

    VersionQuery version_;
    QString owner_, organization_;
    std::shared_ptr<TMoveIcon> iconThread_;
    QLabel* iconPicture_ = nullptr;
    QRegion ownDamage_;   // repaints that placing the icon caused
};
