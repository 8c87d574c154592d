// The desktop facilities the shell uses, behind small interfaces so that tests can replace
// them: the URL opener and the native dialogs.
#pragma once

#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QWidget;

namespace lr::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const QUrl& url) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `start` is the folder the dialog opens in; empty leaves that to the platform.
  virtual std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start) = 0;
  virtual void message(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual bool ask(QWidget* parent, const QString& title, const QString& text) = 0;
};

// QDesktopServices: default browser, mail program, telephone handler.
std::unique_ptr<UrlOpener> make_desktop_opener();
// QFileDialog and QMessageBox.
std::unique_ptr<Dialogs> make_native_dialogs();

}  // namespace lr::shell
