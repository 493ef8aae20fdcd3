#include "platform/application.h"

#include "platform/apptitle.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"

TApplication *Application = nullptr;

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) { Application = this; }

TApplication::~TApplication() {
  delete mainForm_;
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {}

int TApplication::Run() {
  if (mainForm_) mainForm_->show();
  return exec();
}

QString TApplication::Title() const { return applicationTitleFromPath(applicationFilePath()); }

void TApplication::ShowException(const std::exception &error) {
  QString message;
  if (const auto *platformError = dynamic_cast<const Exception *>(&error))
    message = platformError->Message();
  else if (dynamic_cast<const std::bad_alloc *>(&error))
    message = QStringLiteral("Out of memory");
  else
    message = QString::fromLocal8Bit(error.what());
  dialogBackend().showError(errorReportText(message));
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception &error) {
    ShowException(error);
  }
  return false;
}
