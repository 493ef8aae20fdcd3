#include "platform/application.h"

#include <QIcon>
#include <QSettings>
#include <QTimer>

#include "core/apptitle.h"
#include "core/exceptions.h"
#include "core/textwriter.h"
#include "platform/dialogs.h"
#include "platform/qtdialogs.h"

TApplication *Application = nullptr;

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
  Application = this;
  // The program keeps no settings, but Qt's file dialog keeps its history, last folder and
  // view in the user's QtProject.conf. User settings are sent where no file can be made
  // (below a device), so they are neither read nor written.
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
}

TApplication::~TApplication() {
  delete mainForm_;
  if (Application == this) Application = nullptr;
}

// The application's id on the desktop: its desktop file, icon and metainfo are named so.
const char *const kApplicationId = "io.github.kvarnel.Kvarnel";

static void loadIconResource() { Q_INIT_RESOURCE(icon); }

void TApplication::Initialize() {
  setDesktopFileName(QString::fromLatin1(kApplicationId));
  loadIconResource();
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(kApplicationId)).arg(size), QSize(size, size));
  setWindowIcon(icon);
}

int TApplication::Run() {
  if (mainForm_) mainForm_->show();
  QTimer::singleShot(0, this, [] { prepareProgressBox(); });
  const int result = exec();
  // A program closed while an old text goes back behind a stopped save ends once it is
  // back, and tells first should it not be.
  waitForSavesBehind();
  RunHandlerAlways(reportWorkBehind);
  return result;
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
  } catch (const WorkCancelled &) {
  } catch (const std::exception &error) {
    ShowException(error);
  }
  return false;
}
