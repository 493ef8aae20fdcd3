#pragma once
// The main window: the document pane on the left, the result pane on the right, the
// processing panel over them, the menu and the file dialogs. Its handlers live with the
// subsystem they belong to: document/documentcommands.cpp (the file commands and the
// question before closing), processing/processingcommands.cpp, mainwindow/formresize.cpp,
// and this folder's formmain.cpp.

#include "mainwindow/ui_formmain.h"
#include "platform/form.h"

class TFormMain : public TForm, public Ui::FormMainDescription {
  Q_OBJECT

 public:
  explicit TFormMain(QWidget *parent = nullptr);

 public slots:
  void MNewClick(QObject *Sender = nullptr);
  void MOpenClick(QObject *Sender = nullptr);
  void MSaveClick(QObject *Sender = nullptr);
  void MemoMainChange(QObject *Sender = nullptr);
  void FormCreate(QObject *Sender = nullptr);
  void MSaveAsClick(QObject *Sender = nullptr);
  void MProcBeginClick(QObject *Sender = nullptr);
  void ButtonOKClick(QObject *Sender = nullptr);
  void FormResize(QObject *Sender = nullptr);
  void EndProcClick(QObject *Sender = nullptr);
  void MAboutClick(QObject *Sender = nullptr);
  void N1Click(QObject *Sender = nullptr);
  // Asked before the window closes: CanClose false keeps it open.
  void FormCloseQuery(QObject *Sender, bool &CanClose);

  // An empty result pane takes the document pane's encoding, so that what the user types
  // there and "сохранить результаты" writes are in the document's encoding. A result pane
  // that holds text keeps its own: its bytes are read in it.
  void MatchResultEncoding();

 protected:
  void BuildFromDescription() override;
  void closeEvent(QCloseEvent *event) override;
};

// The one main window.
extern TFormMain *FormMain;

// The About box's text: three lines joined by CR LF, the last a rule of 36 underscores.
QString AboutText();
