/*
 * Provides the real desktop services behind `UrlOpener` and `Dialogs`: links go to the system's
 * handlers through `QDesktopServices`, and the folder picker and message boxes are Qt's standard
 * dialogs. The factories return them as owned pointers, which tests replace with recorders.
 */
#include "platform.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace lr::shell {

namespace {

class DesktopOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

class NativeDialogs : public Dialogs {
 public:
  std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start) override {
    QString dir = QFileDialog::getExistingDirectory(parent, title, start);
    // A cancelled dialog returns an empty string, which is reported as no choice.
    if (dir.isEmpty()) return std::nullopt;
    return dir;
  }
  void message(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }
  bool ask(QWidget* parent, const QString& title, const QString& text) override {
    // Cancel is the default button, and any answer other than Ok counts as a refusal.
    return QMessageBox::question(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }
std::unique_ptr<Dialogs> make_native_dialogs() { return std::make_unique<NativeDialogs>(); }

}  // namespace lr::shell
