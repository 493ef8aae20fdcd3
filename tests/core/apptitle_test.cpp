// The application's title and the default error report's text.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "core/apptitle.h"

namespace {

struct TitleCase {
  QString path;
  QString title;
};

// The cases together fix the rule: the last path component is cut at its first dot, its first
// character stays as it is and the rest go to lower case. So "/opt/My.App/MyApp" gives "Myapp",
// the dot in the folder's name having no effect, and ".hidden" gives an empty title.
TEST(AppTitle, FromExecutablePath) {
  const std::vector<TitleCase> cases = {
      {"/usr/bin/kvarnel", "kvarnel"},
      {"KVARNEL.bin", "Kvarnel"},
      {"Project1.exe", "Project1"},
      {"a.b.c", "a"},
      {"/opt/My.App/MyApp", "Myapp"},
      {"./build/kvarnel", "kvarnel"},
      {"/opt/КВАРНЕЛЬ.exe", "Кварнель"},
      {"K", "K"},
      {"K.EXE", "K"},
      {"/usr/bin/.hidden", ""},
      {"", ""},
  };
  for (const TitleCase &c : cases) {
    EXPECT_EQ(applicationTitleFromPath(c.path), c.title) << c.path.toStdString();
  }
}

struct ReportCase {
  QString message;
  QString report;
};

// Only the last character counts, compared by its code: ',' and '-' come just below '.', so they
// get no full stop, and neither do '!', ')', '"' or a space. An empty message stays empty.
TEST(AppTitle, ErrorReportAppendsAFullStopAfterCharactersAboveIt) {
  const std::vector<ReportCase> cases = {
      {"Text exceeds memo capacity", "Text exceeds memo capacity."},
      {"Stream write error", "Stream write error."},
      {"Error 5", "Error 5."},
      {"Ошибка", "Ошибка."},
      {"Cannot open file \"/tmp/a\". Not a regular file", "Cannot open file \"/tmp/a\". Not a regular file."},
      {"path /", "path /."},  // '/' comes right after '.'
      {"Done.", "Done."},
      {"Stop!", "Stop!"},
      {"(see above)", "(see above)"},
      {"trailing space ", "trailing space "},
      {"comma,", "comma,"},
      {"dash-", "dash-"},
      {"quoted \"", "quoted \""},
      {"", ""},
  };
  for (const ReportCase &c : cases) {
    EXPECT_EQ(errorReportText(c.message), c.report) << c.message.toStdString();
  }
}

}  // namespace
