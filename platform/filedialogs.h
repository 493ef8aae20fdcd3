#pragma once
// The common file dialogs as components of a form: placed in the form description with
// their Filter, Title and FileName, invisible themselves, shown by Execute().

#include <QWidget>

#include "platform/dialogs.h"

class TFileDialog : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Filter READ Filter WRITE SetFilter)
  Q_PROPERTY(QString Title READ Title WRITE SetTitle)
  Q_PROPERTY(QString FileName READ FileName WRITE SetFileName)

 public:
  QString Filter() const { return filter_; }
  void SetFilter(const QString &filter) { filter_ = filter; }
  QString Title() const { return title_; }
  void SetTitle(const QString &title) { title_ = title; }
  // The name the dialog starts from, and after a confirmed Execute the chosen name.
  QString FileName() const { return fileName_; }
  void SetFileName(const QString &fileName) { fileName_ = fileName; }

  // Shows the dialog; true when the user confirmed a name, which FileName then holds.
  // A cancelled dialog changes nothing.
  bool Execute();

 protected:
  TFileDialog(FileDialogRequest::Kind kind, QWidget *parent);

 private:
  FileDialogRequest::Kind kind_;
  QString filter_;
  QString title_;
  QString fileName_;
};

// Accepts the name of a file that does not exist.
class TOpenDialog : public TFileDialog {
  Q_OBJECT
 public:
  explicit TOpenDialog(QWidget *parent = nullptr) : TFileDialog(FileDialogRequest::Open, parent) {}
};

// Asks before replacing an existing file (the platform's own question) and adds no
// extension.
class TSaveDialog : public TFileDialog {
  Q_OBJECT
 public:
  explicit TSaveDialog(QWidget *parent = nullptr) : TFileDialog(FileDialogRequest::Save, parent) {}
};

// True when a file of that name exists and is not a folder.
bool FileExists(const QString &fileName);
