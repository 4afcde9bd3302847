#include "platform/qt/QtForm.h"

#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <bit>

#include "platform/qt/QtApplication.h"

namespace platform {
namespace {

// Format_RGB32 is one 0xAARRGGBB word per pixel: B, G, R, A bytes only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "pixels are B, G, R, A bytes");

constexpr uint16_t kVkOther = 0xDF;

}  // namespace

uint16_t VirtualKeyFromQt(int qtKey) {
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<uint16_t>(qtKey);
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<uint16_t>(qtKey);
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
    return static_cast<uint16_t>(112 + (qtKey - Qt::Key_F1));
  switch (qtKey) {
    case Qt::Key_Backspace:
      return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return 9;
    case Qt::Key_Clear:
      return 12;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return 13;
    case Qt::Key_Shift:
      return 16;
    case Qt::Key_Control:
      return 17;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
      return 18;
    case Qt::Key_Pause:
      return 19;
    case Qt::Key_CapsLock:
      return 20;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_Space:
      return 32;
    case Qt::Key_PageUp:
      return 33;
    case Qt::Key_PageDown:
      return 34;
    case Qt::Key_End:
      return 35;
    case Qt::Key_Home:
      return 36;
    case Qt::Key_Left:
      return 37;
    case Qt::Key_Up:
      return 38;
    case Qt::Key_Right:
      return 39;
    case Qt::Key_Down:
      return 40;
    case Qt::Key_Print:
      return 44;
    case Qt::Key_Insert:
      return 45;
    case Qt::Key_Delete:
      return 46;
    case Qt::Key_Meta:
      return 91;
    case Qt::Key_Menu:
      return 93;
    case Qt::Key_NumLock:
      return 144;
    case Qt::Key_ScrollLock:
      return 145;
    case Qt::Key_Semicolon:
    case Qt::Key_Colon:
      return 0xBA;
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      return 0xBB;
    case Qt::Key_Comma:
    case Qt::Key_Less:
      return 0xBC;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      return 0xBD;
    case Qt::Key_Period:
    case Qt::Key_Greater:
      return 0xBE;
    case Qt::Key_Slash:
    case Qt::Key_Question:
      return 0xBF;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde:
      return 0xC0;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft:
      return 0xDB;
    case Qt::Key_Backslash:
    case Qt::Key_Bar:
      return 0xDC;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight:
      return 0xDD;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl:
      return 0xDE;
    default:
      return kVkOther;
  }
}

// ---- widget ----

TQtFormWidget::TQtFormWidget(TQtApplication& app)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      App(app) {
  setFocusPolicy(Qt::StrongFocus);
}

void TQtFormWidget::SetImage(int x, int y, const uint32_t* pixels, int width, int height) {
  Pixels = pixels;
  ImageX = x;
  ImageY = y;
  ImageWidth = width;
  ImageHeight = height;
}

void TQtFormWidget::paintEvent(QPaintEvent* /*event*/) {
  if (Pixels == nullptr || ImageWidth <= 0 || ImageHeight <= 0) return;
  const QImage image(reinterpret_cast<const uchar*>(Pixels), ImageWidth, ImageHeight,
                     static_cast<qsizetype>(ImageWidth) * 4, QImage::Format_RGB32);
  QPainter painter(this);
  painter.drawImage(ImageX, ImageY, image);
}

void TQtFormWidget::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (Events == nullptr) return;
  uint16_t key = VirtualKeyFromQt(event->key());
  App.Guarded([&] { Events->FormKeyDown(key); });
  if (key == 0 || Events == nullptr || event->text().isEmpty()) return;
  char typed = event->text().at(0).toLatin1();
  if (typed == 0) return;
  App.Guarded([&] { Events->FormKeyPress(typed); });
}

void TQtFormWidget::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (Events != nullptr) App.Guarded([&] { Events->FormMouseUp(); });
}

void TQtFormWidget::closeEvent(QCloseEvent* event) {
  // Once terminating (a double Escape, quitting closes the windows) there is nothing to save.
  if (!App.Terminated() && Events != nullptr) App.Guarded([&] { Events->FormClose(); });
  App.Terminate();
  event->accept();
}

// ---- form surface ----

TQtForm::TQtForm(TQtApplication& app) : Window(new TQtFormWidget(app)) {}

TQtForm::~TQtForm() {
  Window->SetEvents(nullptr);
  delete Window;
}

void TQtForm::DrawImage(int x, int y, const uint32_t* pixels, int width, int height) {
  Window->SetImage(x, y, pixels, width, height);
  if (pixels != nullptr && width > 0 && height > 0) Window->repaint(x, y, width, height);
}

void TQtForm::SetBounds(int left, int top, int width, int height) {
  Window->move(left, top);
  Window->setFixedSize(width, height);
}

void TQtForm::SetCaption(const std::string& caption) {
  Window->setWindowTitle(QString::fromStdString(caption));
}

std::string TQtForm::Caption() const { return Window->windowTitle().toStdString(); }

void TQtForm::SetEvents(TFormEvents* events) { Window->SetEvents(events); }

void TQtForm::Show() {
  Window->show();
  Window->activateWindow();
}

}  // namespace platform
