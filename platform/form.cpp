#include "platform/form.h"

TForm::TForm(QWidget *parent) : QMainWindow(parent) {}

int TForm::Width() const { return frameGeometry().width(); }

int TForm::Height() const { return frameGeometry().height(); }

void TForm::BringToFront() {
  raise();
  activateWindow();
}

void TForm::Create() {
  BuildFromDescription();
  emit OnCreate(this);
}

void TForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  emit OnResize(this);
}
