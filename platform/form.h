#pragma once
// TForm: a top-level window with a menu bar that is built from its form description.
// OnCreate is raised once the window is built; OnResize after every resize.

#include <QMainWindow>

class TForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm(QWidget *parent = nullptr);

  // The window's outer size: frame, caption and menu bar included, as far as the
  // platform reports the frame.
  int Width() const;
  int Height() const;
  void BringToFront();

  // Builds the window from its form description, then raises OnCreate. Called once,
  // after the program-wide reference to the window has been set.
  void Create();

 signals:
  void OnCreate(QObject *Sender);
  void OnResize(QObject *Sender);

 protected:
  virtual void BuildFromDescription() = 0;
  void resizeEvent(QResizeEvent *event) override;
};
