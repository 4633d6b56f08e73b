// The diagnostics commands on a real display (run under xvfb-run): GTK's save
// dialog answered by the test, and the log folder handed to a stand-in for
// xdg-open that records its argument vector.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "diag_fixture.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/diagnostics/diagnostics.hpp"

namespace qev::app::diagnostics::testing {
namespace {

using nlohmann::json;

// The GTK main loop runs on this test's thread; jobs posted from workers run there.
void post_to_gtk(std::function<void()> job) {
  // The job moves to the heap because it runs after this function has returned. GLib calls the
  // destroy function once the source is removed, so the job is also freed if the source goes away
  // without running.
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GtkFileChooserNative is no widget of its own. When GTK shows its built-in dialog for it, that
// dialog is a toplevel window, which is how it is found here. Returns null while none is visible.
GtkFileChooser* open_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  // Frees the list cells; the windows belong to GTK.
  g_list_free(windows);
  return found;
}

// Answers the save dialog as a user would: `answer` sees the chooser and
// returns the response; the loop runs until the command answered.
std::string run_until_answered(DiagApp& app, const std::function<gint(GtkFileChooser*)>& answer) {
  // Limits the helper to one response, as the command may need several more rounds to write its
  // file and answer after the dialog has closed.
  bool answered_dialog = false;
  // A command that never answers ends as "no answer" after 60 seconds, so the comparison fails
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!app.answer() && std::chrono::steady_clock::now() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!answered_dialog) {
      if (GtkFileChooser* chooser = open_chooser()) {
        answered_dialog = true;
        // The callback runs first and fills in folder and name; its return value is then sent as
        // the response, which reaches the `response` handler connected by `GtkSaveDialog::ask`.
        gtk_dialog_response(GTK_DIALOG(chooser), answer(chooser));
      }
    }
    // Yields to the worker threads that carry the command and post new jobs to this loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return app.answer().value_or("no answer");
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  }

  void give_desktop(DiagApp& app) {
    app.app().managed().manage<SaveDialog>(std::make_shared<GtkSaveDialog>(post_to_gtk));
    // A stand-in for xdg-open: records how many arguments it got and each one.
    script_ = app.root() / "bin" / "xdg-open";
    fs::create_directories(script_.parent_path());
    // One call with "/x" appends "1" and "/x" on lines of their own, so a target split at a space
    // would show as a count of 2. The temporary stream closes the file at the end of this
    // statement; a script still open for writing could not be executed.
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.args\"\nexit "
                              "\"${FAKE_OPEN_STATUS:-0}\"\n";
    fs::permissions(script_, fs::perms::owner_all);
    app.app().managed().manage<Opener>(std::make_shared<XdgOpener>(script_.string()));
  }
  std::string recorded() { return slurp(script_.string() + ".args"); }

  fs::path script_;
};

TEST_F(Desktop, ExportLandsWhereTheDialogChose) {
  DiagApp app;
  give_desktop(app);
  const fs::path target = app.root() / "Schreibtisch" / "mein diagnose.json";
  fs::create_directories(target.parent_path());
  std::string proposed, filter;
  app.start("export_diagnostics");
  // The callback reads what the command proposed before replacing folder and name, so both the
  // defaults and the chosen target are checked. The target has a space in its name to show that
  // paths pass through whole.
  const std::string got = run_until_answered(app, [&](GtkFileChooser* chooser) {
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    proposed = name ? name : "";
    g_free(name);
    if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser))
      filter = gtk_file_filter_get_name(f);
    gtk_file_chooser_set_current_folder(chooser, target.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, target.filename().c_str());
    return GTK_RESPONSE_ACCEPT;
  });
  EXPECT_EQ(proposed, "qev-diagnostics.json");
  EXPECT_EQ(filter, "JSON");
  // Success answers with the chosen path as a JSON string, quotes included.
  EXPECT_EQ(got, json(target.string()).dump());
  ASSERT_TRUE(fs::exists(target));
  const json doc = json::parse(slurp(target));
  EXPECT_EQ(doc["appVersion"], "0.19.2");
  EXPECT_EQ(doc["pill"],
            json({{"frontend", "unavailable"}, {"policy", "full"}, {"stage", "unavailable"}}));
  // Counts the top-level members, so a field added to or lost from the export has to be matched
  // here.
  EXPECT_EQ(doc.size(), 17u);

  // The same place again: the file stays as it was.
  const std::string first = slurp(target);
  // The second run accepts the same target and has to fail without touching the file.
  app.start("export_diagnostics");
  const std::string again = run_until_answered(app, [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser, target.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, target.filename().c_str());
    return GTK_RESPONSE_ACCEPT;
  });
  EXPECT_EQ(again, "error: Die Datei existiert bereits oder kann nicht erstellt werden.");
  EXPECT_EQ(slurp(target), first);
}

TEST_F(Desktop, CancelledDialogWritesNothing) {
  DiagApp app;
  give_desktop(app);
  app.start("export_diagnostics");
  // Cancelling is not an error: the command succeeds with null.
  EXPECT_EQ(run_until_answered(app, [](GtkFileChooser*) { return GTK_RESPONSE_CANCEL; }), "null");
  EXPECT_EQ(std::distance(fs::directory_iterator(app.root()), fs::directory_iterator()),
            2);  // logs, bin
}

TEST_F(Desktop, LogFolderGoesToXdgOpenAsOneArgument) {
  DiagApp app;
  give_desktop(app);
  EXPECT_EQ(app.call("open_log_folder"), "null");
  EXPECT_EQ(recorded(), "1\n" + app.logs().string() + "\n");

  // A folder that is gone is not made again.
  fs::remove_all(app.logs());
  EXPECT_EQ(app.call("open_log_folder"), "error: Der Diagnoseordner konnte nicht geöffnet werden.");
  // The command must report the missing folder, not create an empty one to have something to show.
  EXPECT_FALSE(fs::exists(app.logs()));

  EXPECT_EQ(app.call("open_feedback_mail",
                     {{"url", "mailto:" + std::string(support_mail()) + "?subject=Hi there"}}),
            "null");
  EXPECT_TRUE(
      recorded().ends_with("1\nmailto:" + std::string(support_mail()) + "?subject=Hi%20there\n"))
      << recorded();

  // An opener that fails.
  DiagApp other;
  // Here the spawn itself fails, so `open` returns false without a child to reap. Both commands
  // turn that into their own message.
  other.app().managed().manage<Opener>(
      std::make_shared<XdgOpener>((app.root() / "no-such-program").string()));
  EXPECT_EQ(other.call("open_log_folder"),
            "error: Der Diagnoseordner konnte nicht geöffnet werden.");
  EXPECT_EQ(other.call("open_feedback_mail", {{"url", "mailto:" + std::string(support_mail())}}),
            "error: Das Mailprogramm konnte nicht geöffnet werden.");
}

TEST(XdgOpener, ExitStatusDecidesAndAProgramStillRunningCounts) {
  const fs::path dir = fresh_folder("opener");
  const fs::path gate = dir / "gate";
  // A FIFO makes the "wait" run block until the test writes to it, with no sleep to tune.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path script = dir / "opener";
  // Exits with the status given as its target, or waits at the gate for "wait".
  std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = wait ]; then read line < \"" << gate.string()
                        << "\"; exit 0; fi\nexit \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // A 200 ms wait keeps the still-running case short. The status counts only if the script exits
  // within it, as "3" is expected to.
  XdgOpener opener(script.string(), std::chrono::milliseconds(200));
  EXPECT_TRUE(opener.open("0"));
  EXPECT_FALSE(opener.open("3"));
  EXPECT_TRUE(opener.open("wait"));  // still running after the wait
  // Opening the FIFO for writing blocks until the script has it open for reading, so the folder is
  // not removed before the script got its line.
  std::ofstream(gate) << "go\n";     // lets it end; its reaper collects it
  fs::remove_all(dir);
}

// Covers each variable alone and both together; with both set, the first one checked,
// TAVRO_HERMETIC, is named. "yes" and "1" both count as on.
TEST_F(Desktop, IsolatedProcessesRefuseEveryDesktopCommand) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* named;
  };
  for (const auto& c :
       {Case{{{"TAVRO_HERMETIC", "yes"}}, "TAVRO_HERMETIC"},
        Case{{{"QEV_NO_REAL_DEVICES", "1"}}, "QEV_NO_REAL_DEVICES"},
        Case{{{"TAVRO_HERMETIC", "1"}, {"QEV_NO_REAL_DEVICES", "1"}}, "TAVRO_HERMETIC"}}) {
    DiagApp app(c.env);
    give_desktop(app);
    const std::string want =
        "error: Systemdialoge und Finder sind in diesem isolierten Prozess gesperrt (" +
        std::string(c.named) + ").";
    // `call` is enough for the export because the refusal comes before any dialog, so no GTK loop
    // has to run.
    EXPECT_EQ(app.call("export_diagnostics"), want);
    EXPECT_EQ(app.call("open_log_folder"), want);
    EXPECT_EQ(app.call("open_feedback_mail", {{"url", "mailto:" + std::string(support_mail())}}),
              want);
    EXPECT_FALSE(fs::exists(script_.string() + ".args"));
    EXPECT_EQ(open_chooser(), nullptr);
  }
}

TEST_F(Desktop, WithoutALogFolderTheCommandsSaySo) {
  DiagApp app({}, /*with_log_folder=*/false);
  give_desktop(app);
  EXPECT_EQ(app.call("open_log_folder"), "error: Der Diagnoseordner ist nicht verfügbar.");
  // The export still shows its dialog and reports the missing log folder after the user has
  // accepted. The proposed name stays; only the folder is set, to keep the target inside the
  // test's root.
  app.start("export_diagnostics");
  EXPECT_EQ(run_until_answered(app,
                               [&](GtkFileChooser* chooser) {
                                 gtk_file_chooser_set_current_folder(chooser, app.root().c_str());
                                 return GTK_RESPONSE_ACCEPT;
                               }),
            "error: Der Diagnoseordner ist nicht verfügbar.");
}

}  // namespace
}  // namespace qev::app::diagnostics::testing
