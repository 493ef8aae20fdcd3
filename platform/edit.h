#pragma once
// TEdit: the single-line edit. It holds as many characters as the widget can (a line edit
// otherwise stops at 32,767 and cuts a longer paste there), and a paste, drop or input that
// would not fit whole is refused with a notice instead of being cut.

#include <QLineEdit>

class TEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEdit(QWidget *parent = nullptr);

  // The notice shown when a text does not fit whole.
  QString TooLongNotice() const;

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;

 private:
  // True when text, put in place of replaced characters, fits whole; otherwise shows the
  // notice and is false.
  bool fits(const QString &text, qsizetype replaced);
  bool selectionFits(const QString &text) { return fits(text, selectedText().size()); }
};
