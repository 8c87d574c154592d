/*
 * Connects the web interface to the shell. `register_scheme` declares the private URL scheme, and
 * `SchemeHandler` answers it from an `AssetStore`. `Page` keeps navigation inside that scheme and
 * hands outside links and JavaScript dialogs to its hooks. `Bridge` forwards calls from the page
 * to the surface and emits each reply with its request id. The bootstrap script connects the page
 * to the channel and passes on the backend port.
 */
#include "web.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "config.h"

namespace lr::shell {

// Qt WebEngine needs custom schemes registered before the application object exists, which is why
// `run_shell` calls this before constructing QApplication.
void register_scheme() {
  QWebEngineUrlScheme scheme(config::kScheme);
  // Host syntax gives URLs a host part, which `requestStarted` checks.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Any host other than localhost fails, so the same path under another host is never served.
  if (url.host() != QLatin1String("localhost")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  auto file = store_.serve(url.path().toStdString());
  if (!file) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The buffer is a child of the job, so it is freed together with the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(file->body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(file->mime), buffer);
}

void Bridge::call(int id, const QString& method, const QJsonValue& args) {
  // The reply may come later (app_ready waits); the bridge may be gone by then.
  QPointer<Bridge> self(this);
  // The surface may answer at once or later; the guarded pointer turns a reply that arrives after
  // the bridge is gone into nothing.
  surface_.handle(window_, method, args, [self, id](const QJsonObject& result) {
    if (self) emit self->reply(id, result);
  });
}

Page::Page(QWebEngineProfile* profile, Hooks hooks, QObject* parent)
    : QWebEnginePage(profile, parent), hooks_(std::move(hooks)) {
  connect(this, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) {
            // target="_blank" and window.open: never a new view; addresses for other programs go to
            // the URL opener, anything else is dropped.
            const QUrl url = request.requestedUrl();
            if (opener_accepts(url.toString()) && hooks_.open_external) hooks_.open_external(url);
          });
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // Any navigation within the private scheme is allowed; every other navigation is refused, even
  // when it is passed on to the opener.
  if (url.scheme() == QLatin1String(config::kScheme)) return true;
  if (isMainFrame && type == NavigationTypeLinkClicked && opener_accepts(url.toString()) &&
      hooks_.open_external) {
    hooks_.open_external(url);
  }
  // Leaving our origin would hand the shell's bridge to someone else's page.
  return false;
}

void Page::javaScriptAlert(const QUrl&, const QString& msg) {
  if (hooks_.alert) hooks_.alert(msg);
}

bool Page::javaScriptConfirm(const QUrl&, const QString& msg) {
  // With no confirm hook, confirm() answers false, as if the user had cancelled.
  return hooks_.confirm ? hooks_.confirm(msg) : false;
}

QString json_text(const QJsonValue& value) {
  // QJsonDocument holds only arrays or objects, so the value is wrapped in a one-element array and
  // the brackets are cut off. Example: 5 serializes as [5], and mid(1, 3 - 2) leaves 5.
  QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

QString bridge_bootstrap_script() {
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (client.open(QIODevice::ReadOnly)) script = QString::fromUtf8(client.readAll());
  // The guard stops a second injection from replacing the promise; the promise resolves with the
  // "lr" object once the channel transport exists, waiting for DOMContentLoaded if it does not
  // exist yet.
  script += QStringLiteral(R"JS(
;(function () {
  if (window.__lrShell) return;
  window.__lrShell = new Promise(function (resolve) {
    function connect() {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        if (channel.objects.lrTest) window.__lrTest = channel.objects.lrTest;
        resolve(channel.objects.lr);
      });
    }
    if (window.qt && window.qt.webChannelTransport) connect();
    else document.addEventListener('DOMContentLoaded', connect);
  });
})();
)JS");
  bool ok = false;
  // Surrounding spaces are trimmed, so " 8080 " gives 8080; anything that is not a number from 1
  // to 65535 leaves the global unset.
  int port = qEnvironmentVariable("LR_BACKEND_PORT").trimmed().toInt(&ok);
  if (ok && port > 0 && port < 65536) {
    script += QStringLiteral("window.__LR_BACKEND_PORT__ = %1;\n").arg(port);
  }
  return script;
}

}  // namespace lr::shell
