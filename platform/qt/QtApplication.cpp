#include "platform/qt/QtApplication.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <exception>

#include "platform/Version.h"
#include "platform/qt/QtForm.h"

namespace platform {

// Sees every event of the GUI thread: one that is not the idle timer's own tick makes the idle
// handler due again after a call that left done true.
class TQtApplication::TActivityFilter final : public QObject {
 public:
  explicit TActivityFilter(TQtApplication& app) : App(app) {}
  bool eventFilter(QObject* receiver, QEvent* event) override {
    App.EventArrived(receiver, event);
    return false;
  }

 private:
  TQtApplication& App;
};

// ---- timer ----

TQtTimer::TQtTimer(TQtApplication& app) : App(app) {
  QObject::connect(&Timer, &QTimer::timeout, [this] { Fire(); });
}

TQtTimer::~TQtTimer() { Timer.stop(); }

void TQtTimer::SetInterval(int milliseconds) {
  Interval = milliseconds < 0 ? 0 : milliseconds;
  Update();
}

void TQtTimer::SetEnabled(bool enabled) {
  IsEnabled = enabled;
  Update();
}

void TQtTimer::Update() {
  // A timer of interval 0 never fires, as a form's timer does not.
  if (IsEnabled && Interval > 0) {
    if (!Timer.isActive() || Timer.interval() != Interval) Timer.start(Interval);
  } else {
    Timer.stop();
  }
}

void TQtTimer::Fire() {
  if (!OnTimer) return;
  // Copied: the handler may replace itself.
  const std::function<void()> handler = OnTimer;
  App.Guarded(handler);
}

// ---- application ----

TQtApplication::TQtApplication() : Filter(std::make_unique<TActivityFilter>(*this)) {
  IdleTimer.setInterval(0);
  QObject::connect(&IdleTimer, &QTimer::timeout, [this] { IdleTimeout(); });
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->installEventFilter(Filter.get());
  }
  // The program ends by our own Terminate only: closing the last box must not end it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
}

TQtApplication::~TQtApplication() {
  IdleTimer.stop();
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeEventFilter(Filter.get());
  }
}

void TQtApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TQtApplication::Terminate() {
  IsTerminated = true;
  UpdateIdleTimer();
  // Takes effect once control is back in the outermost loop.
  QCoreApplication::quit();
}

void TQtApplication::SetOnIdle(TIdleHandler handler) {
  OnIdle = std::move(handler);
  WaitingForEvent = false;
  UpdateIdleTimer();
}

void TQtApplication::IdleLock() {
  ++LockCount;
  UpdateIdleTimer();
}

void TQtApplication::IdleUnlock() {
  if (LockCount > 0) --LockCount;
  UpdateIdleTimer();
}

void TQtApplication::UpdateIdleTimer() {
  const bool due =
      OnIdle && LockCount == 0 && !InIdle && ReportDepth == 0 && !WaitingForEvent && !IsTerminated;
  if (due && !IdleTimer.isActive()) {
    IdleTimer.start();
  } else if (!due && IdleTimer.isActive()) {
    IdleTimer.stop();
  }
}

void TQtApplication::IdleTimeout() {
  if (!OnIdle || LockCount > 0 || InIdle || ReportDepth > 0 || IsTerminated) {
    UpdateIdleTimer();
    return;
  }
  InIdle = true;
  UpdateIdleTimer();
  bool done = true;
  // Copied: the handler may uninstall itself.
  const TIdleHandler handler = OnIdle;
  Guarded([&] { handler(done); });
  InIdle = false;
  WaitingForEvent = done;
  UpdateIdleTimer();
}

void TQtApplication::EventArrived(QObject* receiver, QEvent* event) {
  if (!WaitingForEvent) return;
  if (receiver == &IdleTimer && event->type() == QEvent::Timer) return;
  WaitingForEvent = false;
  UpdateIdleTimer();
}

void TQtApplication::ReportError(const std::string& message) {
  ++ReportDepth;
  UpdateIdleTimer();
  try {
    ShowErrorBox(message);
  } catch (...) {
    // Nothing may leave the report: it runs where Qt called us.
  }
  --ReportDepth;
  UpdateIdleTimer();
}

void TQtApplication::ShowErrorBox(const std::string& message) {
  QMessageBox::critical(QApplication::activeWindow(), QString::fromUtf8(kProductName),
                        QString::fromStdString(message));
}

std::unique_ptr<TTimer> TQtApplication::CreateTimer() { return std::make_unique<TQtTimer>(*this); }

std::unique_ptr<TFormSurface> TQtApplication::CreateForm() {
  return std::make_unique<TQtForm>(*this);
}

int TQtApplication::Run() {
  if (IsTerminated) return 0;
  UpdateIdleTimer();
  QApplication::exec();
  return 0;
}

}  // namespace platform
