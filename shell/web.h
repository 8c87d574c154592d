// The web side of the shell: the scheme that serves the built-in files, the page that keeps
// the view on them, and the bridge object each page reaches over WebChannel.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <functional>

#include "assets.h"
#include "commands.h"

class QWebEngineProfile;

namespace lr::shell {

// Registers the "lumarest" scheme; must run before the QApplication exists.
void register_scheme();

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit SchemeHandler(const AssetStore& store, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), store_(store) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetStore& store_;
};

// The object a page sees as its shell: one `call` in, replies and events out.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(CommandSurface& surface, QString window, QObject* parent = nullptr)
      : QObject(parent), surface_(surface), window_(std::move(window)) {}

  Q_INVOKABLE void call(int id, const QString& method, const QJsonValue& args);

 signals:
  void reply(int id, const QJsonObject& result);
  // The payload travels as JSON text: WebChannel in Qt 6.4 turns a top-level QJsonValue
  // holding a string into an empty array.
  void event(const QString& name, const QString& payload_json);
  void childOutput(double pid, const QString& stream, const QString& chunk);
  void childExit(double pid, int code);

 private:
  CommandSurface& surface_;
  QString window_;
};

// Keeps the view on our own origin, hands links meant for other programs to the URL opener,
// and shows the page's alert and confirmation as native dialogs.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void(const QUrl&)> open_external;  // the URL opener
    std::function<void(const QString&)> alert;
    std::function<bool(const QString&)> confirm;
  };
  Page(QWebEngineProfile* profile, Hooks hooks, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  void javaScriptAlert(const QUrl& origin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& msg) override;

 private:
  Hooks hooks_;
};

// The script every page gets before its own: the WebChannel client, window.__lrShell, and
// the backend port when LR_BACKEND_PORT names one.
QString bridge_bootstrap_script();

// A JSON value as JSON text ("null", "\"nav\"", …).
QString json_text(const QJsonValue& value);

}  // namespace lr::shell
