#pragma once
// The program's one window over Qt: a fixed-size widget whose paint event draws the image it was
// last given, wrapped as a QImage over the caller's own buffer (no copy). Keys, the mouse and the
// close button go to the form's events; no exception gets back into Qt.
// Trap: the image is the caller's buffer, so it must outlive the form's next paint; DrawImage
// repaints at once, also while no events are processed, and only the image's rectangle.
#include <QWidget>
#include <cstdint>
#include <string>

#include "platform/Application.h"

class QCloseEvent;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

namespace platform {

class TQtApplication;

// The Windows-style virtual-key code of a Qt key (Escape 27, F1 112, Return 13, 'A' 65, ...).
uint16_t VirtualKeyFromQt(int qtKey);

class TQtFormWidget final : public QWidget {
 public:
  explicit TQtFormWidget(TQtApplication& app);

  void SetEvents(TFormEvents* events) { Events = events; }
  void SetImage(int x, int y, const uint32_t* pixels, int width, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TQtApplication& App;
  TFormEvents* Events = nullptr;
  const uint32_t* Pixels = nullptr;
  int ImageX = 0, ImageY = 0, ImageWidth = 0, ImageHeight = 0;
};

class TQtForm final : public TFormSurface {
 public:
  explicit TQtForm(TQtApplication& app);
  ~TQtForm() override;
  TQtForm(const TQtForm&) = delete;
  TQtForm& operator=(const TQtForm&) = delete;

  void DrawImage(int x, int y, const uint32_t* pixels, int width, int height) override;
  void SetBounds(int left, int top, int width, int height) override;
  void SetCaption(const std::string& caption) override;
  std::string Caption() const override;
  void SetEvents(TFormEvents* events) override;
  void Show() override;

  QWidget& Widget() { return *Window; }

 private:
  TQtFormWidget* Window;  // owned; deleted with the form
};

}  // namespace platform
