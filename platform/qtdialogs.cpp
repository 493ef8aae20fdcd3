#include "platform/qtdialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>

#include "core/apptitle.h"
#include "core/workcontrol.h"

namespace {

QString applicationTitle() { return applicationTitleFromPath(QCoreApplication::applicationFilePath()); }

QMessageBox::Icon iconOf(TMsgDlgType type) {
  return type == mtWarning ? QMessageBox::Warning : QMessageBox::Information;
}

QString captionOf(TMsgDlgType type) {
  return type == mtWarning ? QStringLiteral("Warning") : QStringLiteral("Information");
}

// Some window managers (openbox) give every dialog a minimise button whatever it asks for.
// A minimised box would leave the window it blocks with nothing to answer: it comes back.
class StaysShown : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *box = static_cast<QWidget *>(watched);
    if (event->type() == QEvent::WindowStateChange && box->windowState().testFlag(Qt::WindowMinimized)) {
      QTimer::singleShot(0, box, [box] {
        box->setWindowState(box->windowState() & ~Qt::WindowMinimized);
        box->raise();
        box->activateWindow();
      });
    }
    return false;
  }
};

// The frame the window manager draws around a shown top-level window; none while it is not
// known (before the window is framed, or while it is being reparented, when what the window
// system tells is no frame).
QMargins frameOf(const QWidget *w) {
  const QWindow *window = w->windowHandle();
  if (!window || !window->handle() || !window->isVisible()) return QMargins();
  const QMargins frame = window->frameMargins();
  const bool sound = frame.left() >= 0 && frame.top() >= 0 && frame.right() >= 0 && frame.bottom() >= 0;
  return sound ? frame : QMargins();
}

// A box stands centred on its screen's available area as the user sees it, frame included.
// Until the window manager has framed the box its frame is taken to be the one of another
// shown window of the program; once the box's own frame is known and differs, the box is
// centred again. A box the user moves stays where it is put.
class CentredOnScreen : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *box = static_cast<QWidget *>(watched);
    switch (event->type()) {
      case QEvent::Show:
        centre(box, likelyFrame(box));
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::WindowActivate:
      case QEvent::Paint:
        if (const QMargins frame = frameOf(box); !frame.isNull() && frame != used_) centre(box, frame);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static QMargins likelyFrame(const QWidget *box) {
    if (const QMargins own = frameOf(box); !own.isNull()) return own;
    for (const QWidget *w : QApplication::topLevelWidgets())
      if (w != box && w->isVisible())
        if (const QMargins frame = frameOf(w); !frame.isNull()) return frame;
    return QMargins();
  }

  void centre(QWidget *box, const QMargins &frame) {
    used_ = frame;
    const QScreen *screen = box->screen();
    if (!screen || !box->windowHandle()) return;
    const QRect area = screen->availableGeometry();
    const QSize outer = box->size().grownBy(frame);
    const QPoint place(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
    // The position of the box's own top left corner, inside the frame: what the window
    // system is asked for is never read as the frame's corner, framed or not.
    box->windowHandle()->setPosition(place + QPoint(frame.left(), frame.top()));
  }

  QMargins used_;
};

}  // namespace

QMessageBox *QtDialogBackend::makeBox(QMessageBox::Icon icon, const QString &title, const QString &text) {
  auto *box = new QMessageBox(icon, title, text);
  box->setTextFormat(Qt::PlainText);
  // A dialog: its title and a close box, no minimise or maximise button.
  box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowCloseButtonHint);
  box->installEventFilter(new StaysShown(box));
  box->installEventFilter(new CentredOnScreen(box));
  // A box sizes itself to its message only; a short message would leave the window
  // manager too little room for the whole title beside the frame's icon and buttons.
  QFont titleFont = box->font();
  titleFont.setBold(true);
  const QFontMetrics metrics(titleFont);
  const int titleWidth = metrics.horizontalAdvance(title) + 8 * metrics.height();
  if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
    grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  return box;
}

QMessageBox *QtDialogBackend::makeQuestionBox(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons) {
  QMessageBox *box = makeBox(iconOf(type), captionOf(type), message);
  // One role for all, so every platform's button order keeps the order given here.
  QPushButton *first = nullptr;
  QPushButton *no = nullptr;
  QPushButton *cancel = nullptr;
  auto add = [&](TMsgDlgBtn which, const QString &caption, int result) {
    if (!buttons.testFlag(which)) return;
    QPushButton *b = box->addButton(caption, QMessageBox::ActionRole);
    b->setProperty("modalResult", result);
    if (!first) first = b;
    if (which == mbNo) no = b;
    if (which == mbCancel) cancel = b;
  };
  add(mbYes, QStringLiteral("&Yes"), mrYes);
  add(mbNo, QStringLiteral("&No"), mrNo);
  add(mbCancel, QStringLiteral("Cancel"), mrCancel);
  if (first) box->setDefaultButton(first);
  // Escape and the close box answer Cancel, or No in a box without Cancel.
  if (cancel || no) box->setEscapeButton(cancel ? cancel : no);
  return box;
}

int QtDialogBackend::questionResult(const QMessageBox &box) {
  const QAbstractButton *clicked = box.clickedButton();
  if (!clicked) return mrCancel;
  const QVariant result = clicked->property("modalResult");
  return result.isValid() ? result.toInt() : mrCancel;
}

namespace {

// The progress box of long work: the caption as its title, a bar of the share done and
// "Отмена". Escape and the close box reject the dialog, which here asks the work to stop
// and leaves the box standing: it goes when the work has ended. It stays in front of owner,
// the window it stands for. Qt does not make it modal: Qt would drop the input the window
// gets meanwhile, which the runner of long work holds and gives it afterwards instead.
class ProgressDialog : public QDialog {
 public:
  ProgressDialog(const QString &caption, WorkControl &control, QWidget *owner) : QDialog(owner), control_(control) {
    setWindowTitle(caption);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    installEventFilter(new StaysShown(this));
    installEventFilter(new CentredOnScreen(this));

    bar_ = new QProgressBar(this);
    bar_->setRange(0, kSteps);
    bar_->setValue(0);
    bar_->setAccessibleName(caption);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &ProgressDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(bar_);
    layout->addLayout(buttons);
    // Wide enough for the whole title beside the frame's icon and buttons, and for a bar
    // whose steps can be told apart.
    QFont titleFont = font();
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    setMinimumWidth(std::max(metrics.horizontalAdvance(caption) + 8 * metrics.height(), 24 * metrics.height()));

    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] { showShare(); });
    poll->start(kPollMs);
    showShare();
  }

  void reject() override { control_.requestStop(); }

 private:
  static constexpr int kSteps = 1000;
  static constexpr int kPollMs = 50;

  void showShare() { bar_->setValue(int(control_.share() * kSteps)); }

  WorkControl &control_;
  QProgressBar *bar_ = nullptr;
};

// While the box stands, the pointer is the ordinary arrow over it and the window, whatever
// busy cursor the command set: the box takes input, and "Отмена" must look clickable. The box
// takes the focus from the active window and gives it back when it goes, so that what the
// user typed meanwhile reaches that window as it would have.
class QtProgressBox : public ProgressBox {
 public:
  QtProgressBox(const QString &caption, WorkControl &control)
      : owner_(QApplication::activeWindow()), dialog_(new ProgressDialog(caption, control, owner_)) {
    QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    dialog_->show();
    // Only from a window of the program's that has it: the box takes no focus from another
    // program the user went on to.
    if (owner_) dialog_->activateWindow();
  }
  ~QtProgressBox() override {
    const bool hadFocus = QApplication::activeWindow() == dialog_;
    delete dialog_.data();
    QApplication::restoreOverrideCursor();
    if (hadFocus && owner_ && owner_->isVisible()) owner_->activateWindow();
  }
  QtProgressBox(const QtProgressBox &) = delete;
  QtProgressBox &operator=(const QtProgressBox &) = delete;

  QWidget *window() const override { return dialog_; }

 private:
  QPointer<QWidget> owner_;
  QPointer<ProgressDialog> dialog_;
};

}  // namespace

void prepareProgressBox() {
  WorkControl control;
  ProgressDialog dialog(QStringLiteral("Открытие файла"), control, nullptr);
  dialog.ensurePolished();
  dialog.adjustSize();
  dialog.winId();
  QImage image(dialog.size(), QImage::Format_ARGB32_Premultiplied);
  dialog.render(&image);
}

std::unique_ptr<ProgressBox> QtDialogBackend::showProgress(const QString &caption, WorkControl &control) {
  return std::make_unique<QtProgressBox>(caption, control);
}

int QtDialogBackend::messageDlg(const QString &message, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  std::unique_ptr<QMessageBox> box(makeQuestionBox(message, type, buttons));
  box->exec();
  return questionResult(*box);
}

namespace {
void runWithOk(QMessageBox *made) {
  std::unique_ptr<QMessageBox> box(made);
  box->setStandardButtons(QMessageBox::Ok);
  box->exec();
}
}  // namespace

void QtDialogBackend::showMessage(const QString &message) {
  runWithOk(makeBox(QMessageBox::NoIcon, applicationTitle(), message));
}

void QtDialogBackend::showError(const QString &message) {
  runWithOk(makeBox(QMessageBox::Critical, applicationTitle(), message));
}

int QtDialogBackend::messageBox(const QString &text, const QString &caption, unsigned style) {
  const QMessageBox::Icon icon = (style & 0xF0) == MB_ICONINFORMATION ? QMessageBox::Information : QMessageBox::NoIcon;
  runWithOk(makeBox(icon, caption, text));
  return mrOk;
}

QStringList QtDialogBackend::nameFilters(const QString &filter) {
  QStringList result;
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts.at(i + 1);
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    result << QStringLiteral("%1 (%2)").arg(parts.at(i), patterns);
  }
  return result;
}

QFileDialog *QtDialogBackend::makeFileDialog(const FileDialogRequest &request, bool forceQt) {
  auto *dialog = new QFileDialog(nullptr, request.title);
  const bool save = request.kind == FileDialogRequest::Save;
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // The open dialog takes a name that does not exist; the command reports it.
  dialog->setFileMode(QFileDialog::AnyFile);
  // A save dialog confirmed on an existing file asks before it is replaced.
  QFileDialog::Options options;
  if (forceQt) options |= QFileDialog::DontUseNativeDialog;
  dialog->setOptions(options);
  dialog->setNameFilters(nameFilters(request.filter));
  if (!request.fileName.isEmpty()) {
    const QFileInfo info(request.fileName);
    dialog->setDirectory(info.absolutePath());
    dialog->selectFile(info.fileName());
  }
  return dialog;
}

bool QtDialogBackend::executeFileDialog(FileDialogRequest &request) {
  std::unique_ptr<QFileDialog> dialog(makeFileDialog(request, false));
  if (dialog->exec() != QDialog::Accepted) return false;
  const QStringList files = dialog->selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return false;
  request.fileName = files.first();
  return true;
}
