// The processing panel's handlers: the filter behind "ОК" and the menu "Обработка".
#include "core/fittext.h"
#include "core/textbuffer.h"
#include "core/textoriginal.h"
#include "mainwindow/formmain.h"
#include "platform/application.h"
#include "platform/busycursor.h"
#include "platform/dialogs.h"
#include "processing/filterresult.h"
#include "processing/wordfilter.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

void TFormMain::ButtonOKClick(QObject *) {
  RunHandler([&] {
    const QString word = EditMain->text();
    if (word.isEmpty()) {
      ShowMessage(QStringLiteral("Поле пусто!"));
      return;
    }
    // The filter goes over the whole document.
    MemoMain->WaitForWholeText(QStringLiteral("Отбор строк"));
    BusyCursor busy;
    // The word as the document's bytes would hold it, so the byte test runs on the
    // document's text where it lies.
    const std::string needle = encodeForPane(word, MemoMain->Encoding());
    // A character the document's code page cannot hold stands in no line of it (the
    // encoding would have made it "?"), so no line passes.
    const bool mayPass = fitToEncoding(word, MemoMain->Encoding()) == word;
    // The document's bytes where they lie, taken on the worker: nothing changes them while
    // the work's box is modal.
    const TextBuffer &document = MemoMain->Buffer();
    // The result is what is left of a copy of every document line: the copy changed the
    // pane, whatever is left. A cancel leaves the result pane as it was.
    MemoRes->Lines->ReplaceLinesFrom(
        QStringLiteral("Отбор строк"),
        [&](WorkControl &control) -> std::shared_ptr<const TextOriginal> {
          if (!mayPass) return std::make_shared<const StringOriginal>(std::string());
          return filteredLines(document, needle, &control);
        },
        MemoMain->Encoding(), MemoMain->Lines->Count());
  });
}

void TFormMain::MProcBeginClick(QObject *) {
  RunHandler([&] {
    EditMain->setText(QString());
    emit FormMain->OnResize(FormMain);
    MemoRes->SetText(QByteArray());
    MatchResultEncoding();
    PanelProc->setVisible(true);
  });
}

void TFormMain::EndProcClick(QObject *) {
  RunHandler([&] { PanelProc->setVisible(false); });
}

void TFormMain::N1Click(QObject *) {
  RunHandler([&] {
    if (!SaveDialog->Execute()) return;
    MemoRes->Lines->SaveToFile(SaveDialog->FileName(), QStringLiteral("Сохранение результатов"));
  });
}
