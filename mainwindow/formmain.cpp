#include "mainwindow/formmain.h"

#include <QAccessibleWidget>
#include <QCloseEvent>

#include "platform/align.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/fitvalidator.h"

TFormMain *FormMain = nullptr;

namespace {

// The processing panel is a group of controls inside the window. As a plain frame it would
// be a "frame" to assistive technologies, which take that for a top-level window.
QAccessibleInterface *panelFactory(const QString &className, QObject *object) {
  if (className == QLatin1String("QFrame") && object && object->objectName() == QLatin1String("PanelProc"))
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Grouping);
  return nullptr;
}

}  // namespace

TFormMain::TFormMain(QWidget *parent) : TForm(parent) {}

void TFormMain::BuildFromDescription() {
  static const bool installed = [] {
    QAccessible::installFactory(panelFactory);
    return true;
  }();
  Q_UNUSED(installed);
  setupUi(this);
  // An interface made while the panel was being built, before it had its name, is dropped,
  // so that the next question gets the panel's own.
  if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(PanelProc);
      made && made->role() != QAccessible::Grouping)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  // The description's size is the outer size, frame included, at its designed place.
  SetBounds(223, 135, width(), height());
  InstallAlignment(centralwidget);
  EditMain->setValidator(new FitValidator([this] { return MemoMain->Encoding(); }, EditMain));
}

QString AboutText() {
  return QStringLiteral(
             "Кварнель: строки документа, в которых есть искомое слово\r\n"
             "Версия %1\r\n")
             .arg(QStringLiteral(KVARNEL_VERSION)) +
         QString(36, QLatin1Char('_'));
}

void TFormMain::MatchResultEncoding() {
  if (MemoRes->Lines->Count() == 0) MemoRes->SetEncoding(MemoMain->Encoding());
}

void TFormMain::FormCreate(QObject *) {
  RunHandler([&] {
    MNew->trigger();
    FormMain->BringToFront();
  });
}

void TFormMain::MAboutClick(QObject *) {
  RunHandler([&] { MessageBoxA(nullptr, AboutText(), QStringLiteral("О порграмме"), MB_ICONINFORMATION); });
}

void TFormMain::closeEvent(QCloseEvent *event) {
  // The window closes only once long work has ended, as a command would wait for it: a close
  // asked for meanwhile (the close box, the window system) waits in line with the input held
  // and is asked again then, the question about a changed document included.
  if (longWorkRunning()) {
    event->ignore();
    holdWhileWorkRuns(this, [this] { close(); });
    return;
  }
  bool canClose = true;
  RunHandler([&] { FormCloseQuery(this, canClose); });
  if (canClose)
    event->accept();
  else
    event->ignore();
}
