// export_diagnostics with dialogs that do not give a path: gone without an
// answer, or a place that is not a local file.
#include <gtest/gtest.h>

#include "diag_fixture.hpp"
#include "qev/app/diagnostics/desktop.hpp"

namespace qev::app::diagnostics::testing {
namespace {

class FixedDialog final : public SaveDialog {
 public:
  explicit FixedDialog(std::optional<SaveAnswer> answer) : answer_(std::move(answer)) {}
  void ask(SaveRequest, SaveDone done) override { done(answer_); }

 private:
  std::optional<SaveAnswer> answer_;
};

TEST(ExportCommand, DialogsWithoutAPath) {
  struct Case {
    const char* name;
    std::shared_ptr<SaveDialog> dialog;
    std::string want;
  };
  const Case cases[] = {
      {"no dialog at all", nullptr, "error: Der Speicherdialog wurde beendet."},
      // A desktop loop that drops the job: the dialog never shows and never answers.
      {"dropped by the desktop", std::make_shared<GtkSaveDialog>([](std::function<void()>) {}),
       "error: Der Speicherdialog wurde beendet."},
      {"not a local file",
       std::make_shared<FixedDialog>(SaveAnswer{SaveAnswer::Kind::NotLocal, {}}),
       "error: Wähle einen lokalen Speicherort."},
      {"cancelled", std::make_shared<FixedDialog>(SaveAnswer{SaveAnswer::Kind::Cancelled, {}}),
       "null"},
      {"a relative path",
       std::make_shared<FixedDialog>(SaveAnswer{SaveAnswer::Kind::Chosen, "d.json"}),
       "error: Wähle einen absoluten Speicherort."},
  };
  for (const auto& c : cases) {
    DiagApp app;
    if (c.dialog) app.app().managed().manage<SaveDialog>(c.dialog);
    EXPECT_EQ(app.call("export_diagnostics"), c.want) << c.name;
    EXPECT_FALSE(fs::exists(fs::current_path() / "d.json")) << c.name;
  }
}

}  // namespace
}  // namespace qev::app::diagnostics::testing
