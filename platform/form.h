#pragma once
// TForm: a top-level window with a menu bar that is built from its form description.
// OnCreate is raised once the window is built; OnResize after every resize, and whenever the
// outer size changes without one (the window manager changed the frame around the window).

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <memory>

class TForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm(QWidget *parent = nullptr);
  ~TForm() override;

  // The window's outer size: frame, caption and menu bar included, as the window manager
  // frames the window now. Until the window manager has framed the window, and while the
  // window is being fitted to its frame, the size it is placed at: every read between two
  // resizes gives the same values.
  int Width() const { return outer_.width(); }
  int Height() const { return outer_.height(); }
  // Places the window by its outer geometry, frame included. Where the screen's available
  // area cannot hold it there, it is moved, and shrunk if it still does not fit, so that it
  // lies wholly on the area. Once the frame is known, the inner size is set so that the
  // frame has that outer size; the placing ends once anyone else sizes the window (the
  // user, or the window manager maximising it).
  void SetBounds(int left, int top, int width, int height);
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
  void moveEvent(QMoveEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  class FrameWatch;

  QMargins frame() const;
  QSize placedInner() const { return bounds_.size().shrunkBy(applied_); }
  void applyBounds();
  // Fits the placed window to a new frame, or else reads the outer size again and runs
  // OnResize when it changed.
  void frameMayHaveChanged();
  QSize currentOuter() const;

  QSize outer_;
  QRect bounds_;          // the outer geometry placed by SetBounds
  QMargins applied_;      // the frame bounds_ was last applied with
  bool placing_ = false;  // bounds_ holds until the window is sized otherwise
  std::unique_ptr<FrameWatch> frameWatch_;
};
