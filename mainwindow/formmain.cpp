#include "mainwindow/formmain.h"

#include <QCloseEvent>

#include "platform/align.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/fitvalidator.h"

TFormMain *FormMain = nullptr;

TFormMain::TFormMain(QWidget *parent) : TForm(parent) {}

void TFormMain::BuildFromDescription() {
  setupUi(this);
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
  bool canClose = true;
  RunHandler([&] { FormCloseQuery(this, canClose); });
  if (canClose)
    event->accept();
  else
    event->ignore();
}
